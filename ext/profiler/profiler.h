/* The sampling profiler: the PHP call stack of traced requests, sampled at
 * the request's profiling interval. For now the feature's request fields:
 * whether this request is profiled and at which interval, and the trace
 * context its snapshots belong to.
 *
 * Request thread only; its fields are under the profiler's banner in
 * php_corvatide.h. */
#ifndef PHP_CORVATIDE_PROFILER_H
#define PHP_CORVATIDE_PROFILER_H

#include "module/lifecycle.h"
#include "php_corvatide.h"

/* The profiler's interval for this request in microseconds: the reporter's
 * value, else "corvatide.profiling_interval"; 0 switches profiling off for
 * the request. */
int php_vorn_profiler_request_interval(void);

/* Lifecycle step (module/lifecycle.h): whether and how often this request is
 * profiled. Runs before the request's trace starts, which reads it. */
static inline zend_result php_vorn_profiler_request_start(bool starts_trace) {
    if (!starts_trace) return SUCCESS;
    VORN_G(profiling) = VORN_INI_LONG("corvatide.enable_profiling") & 0xff;
    if (VORN_G(profiling) == 1) {
        VORN_G(profiling_interval) = php_vorn_profiler_request_interval();
        if (VORN_G(profiling_interval) == 0) VORN_G(profiling) = 0;
    }
    return SUCCESS;
}

/* Request tracing calls this right after a traced request's entry event:
 * snapshots belong to the context as the entry event left it. Inline: it
 * runs at every traced request start. */
static inline void php_vorn_profiler_trace_started(void) {
    if (VORN_G(profiling) == 1) vorn_metadata_copy(&VORN_G(profile_context), vorn_context_get());
}

#endif /* PHP_CORVATIDE_PROFILER_H */
