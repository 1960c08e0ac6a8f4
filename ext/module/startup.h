/* The module's own lifecycle steps: the start-up gates, the core library and
 * its status event, trigger tracing; per request, the request's service
 * name. */
#ifndef PHP_CORVATIDE_STARTUP_H
#define PHP_CORVATIDE_STARTUP_H

#include "module/init_options.h"
#include "module/lifecycle.h"
#include "php_corvatide.h"

/* Stops start-up under the CLI gate and with an invalid "corvatide.tracing"
 * (after its warning); otherwise initialises the core library, waits for the
 * reporter as configured, sends the status event and applies
 * "corvatide.trigger_tracing". */
php_vorn_start_result php_vorn_library_start(void);
/* Checks the same gates again (warning again about an invalid tracing mode)
 * and releases what start-up kept only when they were open. */
void php_vorn_library_end(void);

/* Whether start-up got past its gates to the core library. Without it no
 * request may call into the library: its first use would initialise it with
 * compiled-in defaults (a reporter for the default collector, no service
 * key) that no setting asked for. Main thread; read by the request thread. */
extern bool php_vorn_library_started;

/* A php-fpm worker's graceful stop leaves it the time to flush (see
 * startup.cpp). */
extern bool php_vorn_sapi_is_fpm;
void php_vorn_graceful_stop_request_start(void);

static inline zend_result php_vorn_service_name_request_start(bool) {
    if (php_vorn_sapi_is_fpm) php_vorn_graceful_stop_request_start();
    php_vorn_set_request_service_name();
    return SUCCESS;
}

static inline void php_vorn_service_name_request_end(void) {
    php_vorn_release_request_text(VORN_G(request_service_name));
}

#endif /* PHP_CORVATIDE_STARTUP_H */
