/* Laravel instrumentation: detection of a Laravel application, its hook
 * registry and the spans of its phases.
 *
 * Calls are seen through the engine's observer API, registered once at
 * module start-up and only when "corvatide.enable_laravel_tracing" is on at
 * system level: a process that does not want Laravel tracing has no
 * observer at all, so its calls (JIT-compiled or not) pay nothing. The
 * observer decides once per function and request, by the function's name,
 * whether it watches the function; a function no hook names gets no
 * handlers and is never looked at again in the request.
 *
 * Request thread only; its fields are under the Laravel banner in
 * php_corvatide.h. The registry is built at module start-up and only read
 * afterwards. */
#ifndef PHP_CORVATIDE_LARAVEL_H
#define PHP_CORVATIDE_LARAVEL_H

#include "module/lifecycle.h"
#include "php_corvatide.h"
#include "request/trace_event.h"

/* Lifecycle steps (module/lifecycle.h). */
php_vorn_start_result php_vorn_laravel_module_start(void);
void php_vorn_laravel_module_end(void);
zend_result php_vorn_laravel_request_start(bool starts_trace);
/* Closes the spans left open (reported as errors) and forgets the
 * request's hook state. */
void php_vorn_laravel_request_end(void);

/* Whether the observer is registered in this process. */
bool php_vorn_laravel_observing(void);

/* Sends a Laravel event and keeps the stack of open spans: "entry" pushes
 * `layer`, "exit" pops up to the innermost `layer` (closing inner spans
 * first), other labels leave the stack alone. `backtrace` asks for a text
 * backtrace. */
void vorn_laravel_trace_event(const char *layer, const char *label, const vorn_kv_t *pairs, int backtrace);
/* Pops every open span, each reported first as a "CvDebugLaravel" error
 * event when `report` is set. */
void vorn_laravel_close_all_spans(int report);

#endif /* PHP_CORVATIDE_LARAVEL_H */
