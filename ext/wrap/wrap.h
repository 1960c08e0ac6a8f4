/* Function wrapping: the extension's tracing wrappers around functions and
 * methods of other extensions (wrap_table.h), the generic wrapper
 * (wrap.cpp), and one file per traced family (database.h, cache.h). The feature's
 * lifecycle steps and its request fields: the groups acting in this
 * request, the SQL sanitizer's mode and the open phpredis batch.
 *
 * Handlers are replaced once, at module start-up, and the records stay the
 * engine's: a call of a wrapped function in a request where its group does
 * not act goes straight to the original handler.
 *
 * Module steps: main thread. Request steps and the wrapper: request thread.
 * Its fields are under the wrapping banner in php_corvatide.h. */
#ifndef PHP_CORVATIDE_WRAP_H
#define PHP_CORVATIDE_WRAP_H

#include "module/lifecycle.h"
#include "php_corvatide.h"
#include "wrap/curl.h"
#include "wrap/http.h"

/* Lifecycle steps (module/lifecycle.h). Module start replaces the handlers
 * of the table's rows whose extension is loaded; module end puts the
 * original handlers back (an extension loaded for one request only, or one
 * php-fpm pool, is unloaded after it). */
php_vorn_start_result php_vorn_wrap_module_start(void);
void php_vorn_wrap_module_end(void);

/* Calls the original handler of the wrapped global function `name` (a row
 * of the table, lower case) with `argc` arguments, bypassing its wrapper:
 * for hooks that change what the call is given (an option set on the
 * script's handle) without recording it as the script's own doing. False
 * when the row installed nothing or the call failed or threw; `retval` is
 * then to be released all the same. */
bool php_vorn_wrap_call_original(const char *name, zval *retval, uint32_t argc, zval *argv);

/* Releases a request's table of records weakly keyed by objects
 * (zend_weakrefs_hash_add) and sets it to null; null is left alone. */
void php_vorn_wrap_weak_table_release(HashTable **table);

/* Adds `ptr` under `key` to the table weakly keyed by objects, making the
 * table (with room for `size` and `dtor` for its values) when it is null.
 * The key must not be in the table. */
void php_vorn_wrap_weak_table_add(HashTable **table, uint32_t size, dtor_func_t dtor, zend_object *key, void *ptr);

/* The groups whose handlers are installed and whose INI switches are on
 * ("corvatide.enable_wrap" and the group's own). */
unsigned php_vorn_wrap_groups_for_request(void);

/* The request's acting groups and its wrap_state, the request's copy of
 * "corvatide.enable_sanitize_sql", and no phpredis batch open. Runs after
 * the request's trace has started: wrap_state tells traced and untraced
 * requests apart. */
zend_result php_vorn_wrap_request_start(bool starts_trace);

/* Nothing acts until the next request has started. */
static inline void php_vorn_wrap_request_end(void) {
    php_vorn_curl_request_end();
    php_vorn_trace_headers_request_end();
    // Looked at here: most requests made neither table, and the call itself
    // would cost more than the look.
    if (VORN_G(pdo_hosts)) php_vorn_wrap_weak_table_release(&VORN_G(pdo_hosts));
    if (VORN_G(memcached_servers)) php_vorn_wrap_weak_table_release(&VORN_G(memcached_servers));
    VORN_G(wrap_groups) = 0;
    VORN_G(wrap_state) = 0;
}

#endif /* PHP_CORVATIDE_WRAP_H */
