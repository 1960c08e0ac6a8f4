/* The reporter interface and the registry holding the process's one
 * current reporter. */
#ifndef VORN_REPORTER_H
#define VORN_REPORTER_H

#include <stddef.h>
#include <stdint.h>

#include "vorn/options.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Send channels. */
#define VORN_CHANNEL_EVENT 0
#define VORN_CHANNEL_STATUS 1
#define VORN_CHANNEL_PROFILING 2

/* Failure codes of vorn_raw_send and vorn_event_send. */
#define VORN_SEND_NO_REPORTER (-100)
#define VORN_SEND_MISSING_PARAMS (-101)
#define VORN_SEND_REPORTER_NOT_INIT (-102)

/* Tracing-decision status codes of vorn_reporter_is_ready. */
#define VORN_REPORTER_READY 0
#define VORN_REPORTER_NOT_READY 3
#define VORN_REPORTER_QUEUE_FULL 5

/* A caller-supplied custom-metric tag; the caller owns both texts. */
typedef struct vorn_metric_tag {
    const char *key;
    const char *value;
} vorn_metric_tag;

/* A context pointer followed by the operations, in this fixed order. Every
 * operation gets the (unwrapped) context first. An operation a reporter
 * does not provide stays NULL. A context must be at least 8 bytes: the
 * registry reads its first 8 bytes to recognise a vorn_reporter_ext_t. */
typedef struct vorn_reporter {
    void *context;
    int (*event_ready)(void *context);
    int (*profiling_ready)(void *context);
    int (*status_ready)(void *context);
    int (*span_ready)(void *context);
    int (*is_within_limit)(void *context, const char *service_name, const char *transaction_name);
    int (*custom_metric_ready)(void *context);
    int (*send)(void *context, int channel, const char *data, size_t length);
    int (*send_span)(void *context, const char *service_name, const char *transaction_name, long duration_us);
    int (*send_http_span)(void *context, const char *service_name, const char *transaction_name, long duration_us,
                          int status, const char *method, int has_error);
    int (*add_custom_metric)(void *context, const char *name, double value, int count, int host_tag,
                             const char *service_name, int is_summary, const vorn_metric_tag *tags, size_t tags_count);
    int (*destroy)(void *context);
    int (*get_server_response)(void *context);
    int (*get_profiling_interval)(void *context);
    /* Optional. As send, but takes `data` (malloc'd) in every case: a queue
     * keeps the bytes where they are instead of copying them. */
    int (*send_owned)(void *context, int channel, char *data, size_t length);
} vorn_reporter_t;

#define VORN_REPORTER_EXT_MAGIC 0x3fc35eb6ULL

/* What a reporter may put into the context slot instead of its own state;
 * recognised by its first 8 bytes. */
typedef struct vorn_reporter_ext {
    uint64_t magic;
    uint32_t tag;
    const char *name;
    void *context;
} vorn_reporter_ext_t;

/* A reporter initialiser: fills `reporter` from the library's options copy
 * (may be NULL) and returns 0 or its failure code. */
typedef int (*vorn_reporter_init_fn)(vorn_reporter_t *reporter, const vorn_init_options_t *options);

/* The current reporter; re-creates it after a fork, creates one when there
 * is none yet. May return NULL. */
vorn_reporter_t *vorn_reporter_get(void);

/* The current reporter as it is, with no initialisation (NULL if none). */
vorn_reporter_t *vorn_reporter_current(void);

/* 1 when the current reporter keeps spans (for transaction metrics), 0 when
 * there is none or it drops them, as the local reporters do. */
int vorn_reporter_keeps_spans(void);

/* Makes `reporter` current unless another one is: 0, or -1 (ignored). */
int _vorn_reporter_register(vorn_reporter_t *reporter);

/* The reporter's own state, unwrapping a vorn_reporter_ext_t. NULL means
 * the current reporter. */
void *vorn_reporter_get_context(vorn_reporter_t *reporter);
vorn_reporter_ext_t *vorn_reporter_get_extended(vorn_reporter_t *reporter);

/* Destroys `reporter` (NULL: the current one): 0, or -1 when there is none. */
int _vorn_destroy_reporter(vorn_reporter_t *reporter);

/* Kept for callers; the reporter lives until vorn_shutdown. Returns 0. */
int vorn_reporter_destroy(vorn_reporter_t *reporter);

/* Hands finished bytes to the current reporter: bytes accepted, or -100
 * (no reporter), -102 (reporter not initialised), or the reporter's code. */
int vorn_raw_send(int channel, const char *data, size_t length);
/* vorn_raw_send for malloc'd bytes that the library takes and frees, sent or not. */
int vorn_raw_send_owned(int channel, char *data, size_t length);

/* 0 ready, 3 no usable reporter, 5 event queue full. NULL: current. */
int vorn_reporter_is_ready(vorn_reporter_t *reporter);

/* Waits up to timeout_ms for the first default settings record, less when
 * the collector is known unreachable (refused connection, unresolvable name,
 * TLS failure) or refused the service key; returns the reporter's last
 * collector answer, 0 without a reporter. */
int vorn_is_ready(unsigned int timeout_ms);

/* Exit handler: destroys the reporter and releases the library's copies. */
void vorn_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_REPORTER_H */
