/* The collector reporter ("ssl"): queues events, status messages and
 * profiling snapshots and delivers them from background threads to the
 * collector over TLS. */
#ifndef VORN_SSL_REPORTER_H
#define VORN_SSL_REPORTER_H

#include <stddef.h>

#include "vorn/options.h"
#include "vorn/reporter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of vorn_reporter_init_ssl besides 0. */
#define VORN_SSL_INIT_NO_EXTENDED_RECORD 4
#define VORN_SSL_INIT_AUTHENTICATION_FAILED 8
#define VORN_SSL_INIT_TRUSTED_FILE_FAILED 9
#define VORN_SSL_INIT_REPORTER_FAILED 10
#define VORN_SSL_INIT_BAD_COLLECTOR 11

/* The service key as the reporter's log shows it: a key longer than 20
 * characters keeps its first four characters, the four before the last ':'
 * and the service name; the rest of the token becomes "...". Shorter keys
 * are copied unchanged. Writes at most `size` - 1 characters and a NUL. */
void vorn_service_key_masked(const char *key, char *out, size_t size);

/* Builds the reporter into `reporter` from `options` (may be NULL). */
int vorn_reporter_init_ssl(vorn_reporter_t *reporter, const vorn_init_options_t *options);

/* The operations placed in vorn_reporter_t, in slot order. `instance` is the
 * reporter's own state; each tolerates NULL. */
int vorn_reporter_ssl_event_ready(void *instance);
int vorn_reporter_ssl_profiling_ready(void *instance);
int vorn_reporter_ssl_status_ready(void *instance);
int vorn_reporter_ssl_span_ready(void *instance);
int vorn_reporter_ssl_is_winthin_limit(void *instance, const char *service_name, const char *transaction_name);
int vorn_reporter_ssl_custom_metric_ready(void *instance);
int vorn_reporter_ssl_send(void *instance, int channel, const char *data, size_t length);
int vorn_reporter_ssl_send_owned(void *instance, int channel, char *data, size_t length);
int vorn_reporter_ssl_send_span(void *instance, const char *service_name, const char *transaction_name,
                                long duration_us);
int vorn_reporter_ssl_send_http_span(void *instance, const char *service_name, const char *transaction_name,
                                     long duration_us, int status, const char *method, int has_error);
int vorn_reporter_ssl_add_custom_metric(void *instance, const char *name, double value, int count, int host_tag,
                                        const char *service_name, int is_summary, const vorn_metric_tag *tags,
                                        size_t tags_count);
int vorn_reporter_ssl_destroy(void *instance);
int vorn_reporter_ssl_get_server_response(void *instance);
int vorn_reporter_ssl_get_profiling_interval(void *instance);

#ifdef __cplusplus
}
#endif

#endif /* VORN_SSL_REPORTER_H */
