/* The cache families of the wrapped call table: the hooks of the Memcached
 * methods (layer "memcached", memcached.cpp) and of the Redis methods of
 * phpredis (layer "phpredis", phpredis.cpp).
 *
 * Request thread only. The hooks run inside the framework's sandbox
 * (wrap.cpp): what they allocate lives on the request heap and is released
 * before they return; what they call (getServerByKey, getResultCode) may
 * throw or bail out like any call into another extension. */
#ifndef PHP_CORVATIDE_WRAP_CACHE_H
#define PHP_CORVATIDE_WRAP_CACHE_H

#include "php.h"
#include "vorn/metadata.h"

struct php_vorn_wrapped_call;

/* A memcached row's variant: the position (from 0) of the key argument and
 * of the server-key argument, -1 when the server key is the key (or the
 * first key of a key array). */
constexpr int php_vorn_memcached_keys(int key_index, int server_key_index) {
    return key_index | ((server_key_index + 1) << 8);
}
constexpr int php_vorn_memcached_key_index(int variant) {
    return variant & 0xff;
}
constexpr int php_vorn_memcached_server_key_index(int variant) {
    return (variant >> 8) - 1;
}

long php_vorn_memcached_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
void php_vorn_memcached_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                            const php_vorn_wrapped_call &row);
/* addServer, addServers, resetServerList: the server hosts kept per object
 * are outdated (a persistent connection's list is shared by every object
 * made for it). */
long php_vorn_memcached_servers_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);

/* phpredis: one in-hook per kind of method (its arguments, or the batch it
 * opens or ends) and two out-hooks, with and without the read's hit flag.
 * The in-hook's result tells the out-hook whether it owes an exit event. */
long php_vorn_phpredis_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
long php_vorn_phpredis_in_connect(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
long php_vorn_phpredis_in_get(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
long php_vorn_phpredis_in_pipeline(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
long php_vorn_phpredis_in_multi(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
long php_vorn_phpredis_in_batchend(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
void php_vorn_phpredis_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                           const php_vorn_wrapped_call &row);
void php_vorn_phpredis_out_with_stats(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot,
                                      long entry, const php_vorn_wrapped_call &row);

/* Request start: no phpredis batch is open, whatever the worker's previous
 * request left. */
void php_vorn_phpredis_request_start(void);

#endif /* PHP_CORVATIDE_WRAP_CACHE_H */
