// Laravel's per-request settings. Request thread only.
#include "laravel/laravel.h"

#include "php_corvatide.h"

zend_result php_vorn_laravel_request_start(bool starts_trace) {
    if (!starts_trace) return SUCCESS;
    VORN_G(laravel_enabled) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.enable_laravel_tracing"));
    // Not detected yet in this request.
    VORN_G(laravel_state) = -1;
    VORN_G(laravel_checks) = 0;
    VORN_G(laravel_backtrace) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.laravel_enable_backtrace"));
    return SUCCESS;
}
