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

/* Lifecycle step (module/lifecycle.h): no phpredis batch is open, and the
 * request's copy of "corvatide.enable_sanitize_sql". */
zend_result php_vorn_wrap_request_start(bool starts_trace);

#endif /* PHP_CORVATIDE_WRAP_H */
