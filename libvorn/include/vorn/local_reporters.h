/* The local reporters: "file", "udp" and "null". Selected by the library's
 * reporter initialisation; none of them talks to the collector. */
#ifndef VORN_LOCAL_REPORTERS_H
#define VORN_LOCAL_REPORTERS_H

#include <stddef.h>

#include "vorn/options.h"
#include "vorn/reporter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_FILE_REPORTER_DEFAULT_PATH "/tmp/corvatide"
#define VORN_UDP_REPORTER_DEFAULT_HOST "127.0.0.1"
#define VORN_UDP_REPORTER_DEFAULT_PORT "7831"
#define VORN_UDP_MAX_DATAGRAM 65507
#define VORN_LOCAL_BUCKET_CAPACITY_DEFAULT 1000.0
#define VORN_LOCAL_BUCKET_RATE_DEFAULT 1000.0

/* The trigger-trace signature key of the file and UDP reporters' local
 * settings comes from this variable, read at reporter initialisation. */
#define VORN_LOCAL_SIGNATURE_KEY_ENV "CORVATIDE_LOCAL_SIGNATURE_KEY"
#define VORN_LOCAL_SIGNATURE_KEY_DEFAULT "qL7vT2mX9pR4wK8sN3dZ"

/* Failure codes of the initialisers. */
#define VORN_LOCAL_NO_RECORD 3
#define VORN_LOCAL_NO_MEMORY 4
#define VORN_FILE_OPEN_FAILED 5
#define VORN_UDP_RESOLVE_FAILED 6
#define VORN_UDP_CONNECT_FAILED 7

int vorn_reporter_init_file(vorn_reporter_t *reporter, const vorn_init_options_t *options);
int vorn_reporter_init_udp(vorn_reporter_t *reporter, const vorn_init_options_t *options);
int vorn_reporter_init_null(vorn_reporter_t *reporter, const vorn_init_options_t *options);

/* Send operations; the channel is ignored. */
int vorn_reporter_file_send(void *state, int channel, const char *data, size_t length);
int _udp_send(void *state, int channel, const char *data, size_t length);

/* Sends on channel 0 through the current reporter. */
int vorn_reporter_udp_send(void *unused, const char *data, size_t length);

/* Clear `record` and make sure the library is initialised: 0, or -1. */
int vorn_reporter_udp_init(vorn_reporter_t *record);
int vorn_reporter_udp_init_str(vorn_reporter_t *record);

#ifdef __cplusplus
}
#endif

#endif /* VORN_LOCAL_REPORTERS_H */
