/* Function wrapping: the extension's tracing wrappers around functions and
 * methods of other extensions (wrap_table.h), the generic wrapper, and one
 * file per traced extension. For now the feature's request fields: the
 * SQL sanitizer's flags and the open phpredis batch.
 *
 * Request thread only; its fields are under the wrapping banner in
 * php_corvatide.h. */
#ifndef PHP_CORVATIDE_WRAP_H
#define PHP_CORVATIDE_WRAP_H

#include "module/lifecycle.h"
#include "php_corvatide.h"

/* Lifecycle step (module/lifecycle.h): no phpredis batch is open, and the
 * request's copy of "corvatide.enable_sanitize_sql". */
static inline zend_result php_vorn_wrap_request_start(bool starts_trace) {
    if (!starts_trace) return SUCCESS;
    if (VORN_G(redis_batch_open)) VORN_G(redis_batch_open) = 0;
    VORN_G(sanitize_sql) = VORN_INI_LONG("corvatide.enable_sanitize_sql") & 0xff;
    return SUCCESS;
}

#endif /* PHP_CORVATIDE_WRAP_H */
