/* Laravel instrumentation: detection of a Laravel application, its hook
 * registry and the spans of its phases.
 *
 * Calls are seen by rewriting, as they are compiled, the functions whose
 * names a hook names (compiled_hooks.cpp), only when
 * "corvatide.enable_laravel_tracing" is on at system level: every other
 * function, and every function of a process that does not want Laravel
 * tracing, compiles and runs as without the extension (JIT-compiled or
 * not). A rewritten function reports its start and its end; the hooks of
 * its name then decide, by the call's frame, whether they accept it.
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

/* Sends a Laravel event and keeps the stack of open spans: "entry" pushes
 * `layer`, "exit" pops up to the innermost `layer` (closing inner spans
 * first), other labels leave the stack alone. `backtrace` asks for a text
 * backtrace. */
void vorn_laravel_trace_event(const char *layer, const char *label, const vorn_kv_t *pairs, int backtrace);
/* Pops every open span, each reported first as a "CvDebugLaravel" error
 * event when `report` is set. */
void vorn_laravel_close_all_spans(int report);

#endif /* PHP_CORVATIDE_LARAVEL_H */
