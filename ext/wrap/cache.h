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

#include "php_corvatide.h"
#include "vorn/metadata.h"

struct php_vorn_wrapped_call;

/* What a memcached row's operation reports at its exit: reads and
 * conditional writes whether they found the key (GET: a get of some kind;
 * DELETE), unconditional writes nothing (SET, COUNTER: incr and decr). */
enum php_vorn_memcached_kind {
    VORN_MEMCACHED_GET,
    VORN_MEMCACHED_SET,
    VORN_MEMCACHED_DELETE,
    VORN_MEMCACHED_COUNTER,
    VORN_MEMCACHED_OTHER,
};

/* Compared with the INI table's compile-time name comparison. */
constexpr php_vorn_memcached_kind php_vorn_memcached_kind_of(const char *operation) {
    if (php_vorn_ini_same_name(operation, "get")) return VORN_MEMCACHED_GET;
    if (php_vorn_ini_same_name(operation, "set")) return VORN_MEMCACHED_SET;
    if (php_vorn_ini_same_name(operation, "delete")) return VORN_MEMCACHED_DELETE;
    if (php_vorn_ini_same_name(operation, "incr") || php_vorn_ini_same_name(operation, "decr"))
        return VORN_MEMCACHED_COUNTER;
    return VORN_MEMCACHED_OTHER;
}

/* A memcached row's variant: the position (from 0) of the key argument and
 * of the server-key argument, -1 when the server key is the key (or the
 * first key of a key array), and the operation's kind, worked out when the
 * table is compiled rather than from its name on every call. */
constexpr int php_vorn_memcached_variant(const char *operation, int key_index, int server_key_index) {
    return key_index | ((server_key_index + 1) << 8) | (php_vorn_memcached_kind_of(operation) << 16);
}
constexpr int php_vorn_memcached_key_index(int variant) {
    return variant & 0xff;
}
constexpr int php_vorn_memcached_server_key_index(int variant) {
    return ((variant >> 8) & 0xff) - 1;
}
constexpr php_vorn_memcached_kind php_vorn_memcached_row_kind(int variant) {
    return static_cast<php_vorn_memcached_kind>(variant >> 16);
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
