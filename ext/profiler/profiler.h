/* The sampling profiler: the PHP call stack of traced requests, sampled at
 * the request's profiling interval.
 *
 * Samples are taken at the engine's cooperative interrupt: the process's
 * clock (libvorn) counts a tick and raises EG(vm_interrupt); the engine
 * calls our interrupt function on the request thread at the next function
 * entry or loop back-edge, compiled by the JIT or not, and the stack is
 * copied there. Nothing runs per call, and no executor hook is installed.
 * The snapshots go to the library's profiler thread, which sends the
 * request's profiling span after the request.
 *
 * Request thread only, except the tick callback (the clock's thread), which
 * touches only the atomic tick counter and EG(vm_interrupt). The fields are
 * under the profiler's banner in php_corvatide.h. */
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

/* Lifecycle steps of sampling (module/lifecycle.h). Module start chains our
 * interrupt function before the engine's previous one; module end stops the
 * clock and the profiler thread (after it sent what it holds) and puts the
 * previous interrupt function back. Request start arms the clock when the
 * request is traced and profiled; request end disarms it and queues the
 * request's end marker. */
php_vorn_start_result php_vorn_profiler_module_start(void);
void php_vorn_profiler_module_end(void);
zend_result php_vorn_profiler_sampling_start(bool starts_trace);
void php_vorn_profiler_sampling_end(void);

/* 0 when a snapshot was taken for a new tick, 1 otherwise. */
int vorn_profiler_do(zend_execute_data *execute_data);

/* Copies the stack from `execute_data` outwards into a snapshot of `tick` and
 * queues it: 0 when queued, -1 otherwise. */
int vorn_profiler_report_snapshot(int tick, zend_execute_data *execute_data);

#endif /* PHP_CORVATIDE_PROFILER_H */
