/* Library initialisation: the options record the host fills in, and the
 * calls that create the process's reporter from it. */
#ifndef VORN_OPTIONS_H
#define VORN_OPTIONS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Oldest options layout the library accepts. */
#define VORN_INIT_OPTIONS_VERSION 7

/* Results of vorn_init / vorn_init_reporter besides a reporter's own codes. */
#define VORN_INIT_OK 0
#define VORN_INIT_ALREADY_INIT (-1)
#define VORN_INIT_OLD_VERSION 1
#define VORN_INIT_UNKNOWN_REPORTER 2

/* -1 in an integer field and NULL in a text field leave the reporter's own
 * default in force. Texts belong to the caller; the library keeps a copy. */
typedef struct vorn_init_options {
    int version;
    const char *hostname_alias;
    int debug_level;
    const char *logname;
    int max_transactions;
    int max_flush_wait_time;
    int events_flush_interval;
    int events_flush_batchsize;
    const char *reporter;
    const char *collector;
    const char *service_key;
    const char *trustedpath;
    int bufsize;
    int trace_metrics;
    int histogram_precision;
    int token_bucket_capacity;
    int token_bucket_rate;
    int reporter_file_single;
    int ec2_metadata_timeout;
} vorn_init_options_t;

/* Initialises the library and its reporter: 0, 1 for an options layout
 * older than 7, -1 when this process already has a reporter, 2 for an
 * unknown reporter name, or the reporter's own initialisation result. */
int vorn_init(vorn_init_options_t *options);

/* Same, with an optional reporter name that wins over options->reporter. */
int vorn_init_reporter(const char *protocol, vorn_init_options_t *options);

/* Writes the defaults into every field but `version`: 0, or 1 (and nothing
 * written) when `version` is at most 6. */
int vorn_init_options_set_defaults(vorn_init_options_t *options);

/* A heap copy with every text duplicated; an absent service key becomes
 * "missing-service-key". Release with _vorn_init_options_free (NULL ok). */
vorn_init_options_t *_vorn_init_make_copy_of_options(const vorn_init_options_t *options);
void _vorn_init_options_free(vorn_init_options_t *options);

/* The library's stored copy of the options (NULL before the first
 * initialisation with options). Owned by the library. */
const vorn_init_options_t *vorn_init_options_current(void);

/* Normalises the service name after the first ':' of `key` in place:
 * A-Z to lower case, ' ' to '-', keeps a-z 0-9 - . _ :, drops the rest.
 * Stores the new length of `key`; returns 1 when changed, 0 when not, -1
 * for NULL arguments or an empty key. A key without ':' is left as it is. */
int vorn_validate_transform_service_name(char *key, int *length_out);

#ifdef __cplusplus
}
#endif

#endif /* VORN_OPTIONS_H */
