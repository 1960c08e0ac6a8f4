/* The request's server variables, copied once at request start-up. */
#ifndef PHP_CORVATIDE_SERVER_CACHE_H
#define PHP_CORVATIDE_SERVER_CACHE_H

#define VORN_DOMAIN_SIZE 256

/* Builds VORN_G(server_cache) from $_SERVER (the engine must have populated
 * it). Request thread only. */
void php_vorn_cache_server_globals(void);
void php_vorn_release_server_cache(void);

/* The cached value of `key` when it is a string, else null. */
const char *php_vorn_server_cache_get(const char *key);

/* 0 and the request's domain in `domain` (VORN_DOMAIN_SIZE bytes), or -1 and
 * an empty buffer. */
int vorn_php_get_domain(char *domain);

#endif /* PHP_CORVATIDE_SERVER_CACHE_H */
