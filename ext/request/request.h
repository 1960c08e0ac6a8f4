/* Request tracing: one PHP request becomes one trace. Starting and ending
 * the trace and recording the request span; the feature's lifecycle steps.
 *
 * Everything here runs on the request thread (non-thread-safe PHP). */
#ifndef PHP_CORVATIDE_REQUEST_H
#define PHP_CORVATIDE_REQUEST_H

#include "module/lifecycle.h"
#include "request/trace_event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the request's trace; `pairs` (count entries) go into the entry
 * event before the request's own. Always 0. */
int php_vorn_start_trace(const char *layer, const char *xtrace, int *sample_rate, int *sample_source,
                         const vorn_kv_t *pairs, int count, int flags);
void php_vorn_end_trace(const vorn_kv_t *pairs, int count, int flags);
/* Records the request span; timestamps from vorn_span_start/vorn_span_stop. */
void php_vorn_record_span(long start, long stop);

#ifdef __cplusplus
}
#endif

/* Lifecycle steps (module/lifecycle.h). */
zend_result php_vorn_request_start(bool starts_trace);
void php_vorn_request_end(void);
void php_vorn_request_module_end(void);

#endif /* PHP_CORVATIDE_REQUEST_H */
