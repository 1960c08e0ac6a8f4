/* Request tracing: one PHP request becomes one trace. Starting and ending
 * the trace and recording the request span; the feature's lifecycle steps.
 *
 * Everything here runs on the request thread (non-thread-safe PHP). */
#ifndef PHP_CORVATIDE_REQUEST_H
#define PHP_CORVATIDE_REQUEST_H

#include "module/lifecycle.h"
#include "php_corvatide.h"
#include "request/trace_event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The layer of the trace the request starts itself. */
extern const char php_vorn_request_layer[];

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

/* Lifecycle steps (module/lifecycle.h); its module end is filtering's
 * php_vorn_transaction_settings_destroy(). */

/* Starts the request's trace unless the script is to start it. */
static inline zend_result php_vorn_request_start(bool starts_trace) {
    VORN_G(do_metrics) = 0;
    if (!starts_trace) return SUCCESS;

    VORN_G(trace_started) = 1;
    VORN_G(triggered_trace) = 0;
    VORN_G(pd_keys) = nullptr;
    int sample_rate = 0;
    int sample_source = 0;
    php_vorn_start_trace(php_vorn_request_layer, nullptr, &sample_rate, &sample_source, nullptr, 0, 0);
    VORN_G(transaction_name)[0] = '\0';
    VORN_G(custom_transaction_name)[0] = '\0';
    return SUCCESS;
}

/* Ends the trace, whoever started it, and releases the request's texts. */
static inline void php_vorn_request_end(void) {
    VORN_G(trace_started) = 0;
    php_vorn_end_trace(nullptr, 0, 0);

    php_vorn_release_request_text(VORN_G(pending_xtrace));
    php_vorn_release_request_text(VORN_G(pd_keys));
    php_vorn_release_request_text(VORN_G(w3c_tracestate));
    if (VORN_G(custom_kvs)) {
        zend_array_destroy(VORN_G(custom_kvs));
        VORN_G(custom_kvs) = nullptr;
    }
}

#endif /* PHP_CORVATIDE_REQUEST_H */
