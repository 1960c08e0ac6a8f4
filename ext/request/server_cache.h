/* The request's server variables as they were at request start-up. */
#ifndef PHP_CORVATIDE_SERVER_CACHE_H
#define PHP_CORVATIDE_SERVER_CACHE_H

#include "module/lifecycle.h"
#include "request/server_keys.h"

#define VORN_DOMAIN_SIZE 256

/* Lifecycle steps (module/lifecycle.h). Module start makes the names looked
 * up in $_SERVER once; request start keeps the request's variables
 * (php_vorn_cache_server_globals), request end releases them
 * (php_vorn_release_server_cache). */
php_vorn_start_result php_vorn_server_cache_module_start(void);

/* True in a php-fpm request: the cache then reads the SAPI's request
 * variables and $_SERVER need not exist. */
bool php_vorn_server_cache_reads_sapi(void);

/* Arms $_SERVER (the engine populates it on first use); false when the
 * engine has no such auto-global. */
bool php_vorn_server_globals_armed(void);

/* Keeps the server variables as they are now: the SAPI's, else $_SERVER's
 * (which the engine must have populated). Request thread only. */
void php_vorn_cache_server_globals(void);
void php_vorn_release_server_cache(void);

/* The cached value when it was a string, else null; also null outside a
 * request. */
const char *php_vorn_server_value(php_vorn_server_key key);
/* The same value for a look that keeps nothing: a value not asked for
 * before is neither copied nor cached. Use it at once. */
const char *php_vorn_server_value_glance(php_vorn_server_key key);
/* "https://" when the request has an HTTPS variable (of any value),
 * "http://" otherwise; null outside a request. */
const char *php_vorn_server_protocol(void);
/* The same by name; "PROTOCOL" is "https://" or "http://" by $_SERVER's
 * HTTPS. */
const char *php_vorn_server_cache_get(const char *key);

/* 0 and the request's domain in `domain` (VORN_DOMAIN_SIZE bytes), or -1 and
 * an empty buffer. */
int vorn_php_get_domain(char *domain);
/* Whether the request has a domain, without composing it. */
bool php_vorn_has_domain(void);

static inline zend_result php_vorn_server_cache_request_start(bool) {
    php_vorn_cache_server_globals();
    return SUCCESS;
}

#endif /* PHP_CORVATIDE_SERVER_CACHE_H */
