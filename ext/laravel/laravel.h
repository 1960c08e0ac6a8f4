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

/* Lifecycle step (module/lifecycle.h). */
zend_result php_vorn_laravel_request_start(bool starts_trace);

#endif /* PHP_CORVATIDE_LARAVEL_H */
