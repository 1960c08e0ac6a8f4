/* Laravel instrumentation: detection of a Laravel application, its hook
 * registry and the spans of its phases. For now the feature's request
 * fields: whether detection may run in this request, its state, and whether
 * its events carry backtraces.
 *
 * Request thread only; its fields are under the Laravel banner in
 * php_corvatide.h. */
#ifndef PHP_CORVATIDE_LARAVEL_H
#define PHP_CORVATIDE_LARAVEL_H

#include "module/lifecycle.h"
#include "php_corvatide.h"

/* Lifecycle step (module/lifecycle.h). */
static inline zend_result php_vorn_laravel_request_start(bool starts_trace) {
    if (!starts_trace) return SUCCESS;
    VORN_G(laravel_enabled) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.enable_laravel_tracing"));
    VORN_G(laravel_state) = -1;  // not detected yet in this request
    VORN_G(laravel_checks) = 0;
    VORN_G(laravel_backtrace) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.laravel_enable_backtrace"));
    return SUCCESS;
}

#endif /* PHP_CORVATIDE_LARAVEL_H */
