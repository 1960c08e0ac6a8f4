// Hooks of the memcached family (layer "memcached"): the key methods of the
// class Memcached of php-memcached, their *ByKey forms and the multi-key
// ones. The server host and the result code come from the object's own
// methods (getServerByKey, getResultCode), called as the script would call
// them: php-memcached's records are not part of its installed headers.
// Request thread only.
#include <cstring>

#include "php_corvatide.h"
#include "request/trace_event.h"
#include "wrap/cache.h"
#include "wrap/wrap_table.h"

namespace {

constexpr const char *kLayer = "memcached";

// libmemcached's result codes.
constexpr zend_long kResultSuccess = 0;
constexpr zend_long kResultNotStored = 14;
constexpr zend_long kResultNotFound = 16;

// One of Memcached's own methods, whatever a user subclass overrides.
zend_function *memcached_method(const char *lower_name, size_t length) {
    auto *ce = static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), "memcached", 9));
    if (!ce || ce->type != ZEND_INTERNAL_CLASS) return nullptr;
    return static_cast<zend_function *>(zend_hash_str_find_ptr(&ce->function_table, lower_name, length));
}

zend_object *memcached_object(zend_execute_data *call) {
    return Z_TYPE(call->This) == IS_OBJECT ? Z_OBJ(call->This) : nullptr;
}

zval *argument(zend_execute_data *call, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= ZEND_CALL_NUM_ARGS(call)) return nullptr;
    zval *arg = ZEND_CALL_ARG(call, static_cast<uint32_t>(index) + 1);
    ZVAL_DEREF(arg);
    return arg;
}

// setMulti takes its keys as the array's keys; the other multi-key methods
// as its values.
bool keys_are_array_keys(const php_vorn_wrapped_call &row) {
    return std::strcmp(row.operation, "set") == 0;
}

// The server key of a key array: its first key, as the client library
// hashes it (php-memcached turns integer keys into their text). Null for an
// empty array or a first key of another type.
zend_string *first_key(HashTable *keys, bool array_keys) {
    zend_string *name;
    zend_ulong number;
    zval *value;
    // clang-format off
    ZEND_HASH_FOREACH_KEY_VAL(keys, number, name, value) {
        if (array_keys) return name ? zend_string_copy(name) : zend_long_to_str(static_cast<zend_long>(number));
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) == IS_STRING) return zend_string_copy(Z_STR_P(value));
        if (Z_TYPE_P(value) == IS_LONG) return zend_long_to_str(Z_LVAL_P(value));
        return nullptr;
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    return nullptr;
}

// The key argument (a string or an array, else null) and the server key
// the call's data goes to (a new string, or null).
zval *call_keys(zend_execute_data *call, const php_vorn_wrapped_call &row, zend_string **server_key) {
    *server_key = nullptr;
    zval *key = argument(call, php_vorn_memcached_key_index(row.variant));
    if (!key || (Z_TYPE_P(key) != IS_STRING && Z_TYPE_P(key) != IS_ARRAY)) return nullptr;
    int server_index = php_vorn_memcached_server_key_index(row.variant);
    if (server_index >= 0) {
        zval *server = argument(call, server_index);
        if (server && Z_TYPE_P(server) == IS_STRING) *server_key = zend_string_copy(Z_STR_P(server));
    } else if (Z_TYPE_P(key) == IS_STRING) {
        *server_key = zend_string_copy(Z_STR_P(key));
    } else {
        *server_key = first_key(Z_ARRVAL_P(key), keys_are_array_keys(row));
    }
    return key;
}

// The host of the server getServerByKey names for `server_key`: a request
// heap copy, or null.
char *server_host(zend_object *object, zend_string *server_key, size_t *length) {
    static zend_function *method = nullptr;
    if (!method) method = memcached_method("getserverbykey", 14);
    if (!method || !object) return nullptr;
    zval key, result;
    ZVAL_STR(&key, server_key);
    ZVAL_UNDEF(&result);
    zend_call_known_instance_method_with_1_params(method, object, &result, &key);
    char *host = nullptr;
    if (Z_TYPE(result) == IS_ARRAY) {
        zval *entry = zend_hash_str_find(Z_ARRVAL(result), "host", 4);
        if (entry && Z_TYPE_P(entry) == IS_STRING) {
            *length = Z_STRLEN_P(entry);
            host = estrndup(Z_STRVAL_P(entry), *length);
        }
    }
    zval_ptr_dtor(&result);
    return host;
}

// 1 hit, 0 miss, -1 neither (an error, or no call result to read).
int result_code_hit(zend_object *object) {
    static zend_function *method = nullptr;
    if (!method) method = memcached_method("getresultcode", 13);
    if (!method || !object) return -1;
    zval result;
    ZVAL_UNDEF(&result);
    zend_call_known_instance_method_with_0_params(method, object, &result);
    int hit = -1;
    if (Z_TYPE(result) == IS_LONG) {
        if (Z_LVAL(result) == kResultSuccess) hit = 1;
        if (Z_LVAL(result) == kResultNotStored || Z_LVAL(result) == kResultNotFound) hit = 0;
    }
    zval_ptr_dtor(&result);
    return hit;
}

// What a multi-key call's array result found: deleteMulti answers every key
// (true when deleted, else its result code); the reads only the found ones.
zend_long found_count(HashTable *results, const php_vorn_wrapped_call &row) {
    if (std::strcmp(row.operation, "delete") != 0) return zend_hash_num_elements(results);
    zend_long found = 0;
    zval *value;
    // clang-format off
    ZEND_HASH_FOREACH_VAL(results, value) {
        if (Z_TYPE_P(value) == IS_TRUE) found++;
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    return found;
}

// Writes pay no attention to hits.
bool reports_hit(const php_vorn_wrapped_call &row) {
    return std::strcmp(row.operation, "set") != 0 && std::strcmp(row.operation, "incr") != 0 &&
           std::strcmp(row.operation, "decr") != 0;
}

}  // namespace

long php_vorn_memcached_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    zend_string *server_key = nullptr;
    zval *key = call_keys(call, row, &server_key);
    char *host = nullptr;
    size_t host_length = 0;
    if (server_key && VORN_INI_ON("corvatide.enable_memcached_hosts")) {
        host = server_host(memcached_object(call), server_key, &host_length);
    }
    zend_long key_count = 0;
    vorn_kv_t pairs[3];
    int count = 0;
    if (key && Z_TYPE_P(key) == IS_STRING) {
        pairs[count++] = {VORN_KV_BINARY, "KVKey", Z_STRVAL_P(key), Z_STRLEN_P(key)};
    } else if (key) {
        key_count = zend_hash_num_elements(Z_ARRVAL_P(key));
        pairs[count++] = {VORN_KV_INT, "KVKeyCount", &key_count, sizeof(key_count)};
    }
    if (host) pairs[count++] = {VORN_KV_BINARY, "RemoteHost", host, host_length};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "entry", pairs, 0);
    if (host) efree(host);
    if (server_key) zend_string_release(server_key);
    return 0;
}

void php_vorn_memcached_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long,
                            const php_vorn_wrapped_call &row) {
    vorn_kv_t pairs[4];
    int count = 0;
    pairs[count++] = {VORN_KV_METADATA, "Edge", snapshot, 0};
    pairs[count++] = {VORN_KV_STRING, "KVOp", row.operation, 0};
    zend_long hits = 0;
    if (reports_hit(row)) {
        zval *key = argument(call, php_vorn_memcached_key_index(row.variant));
        bool multi_key = key && Z_TYPE_P(key) == IS_ARRAY;
        if (multi_key && Z_TYPE_P(return_value) == IS_ARRAY) {
            hits = found_count(Z_ARRVAL_P(return_value), row);
            pairs[count++] = {VORN_KV_INT, "KVHitCount", &hits, sizeof(hits)};
        } else if (Z_TYPE_P(return_value) != IS_NULL && Z_TYPE_P(return_value) != IS_UNDEF) {
            // A single read's value may itself be an array: its result code
            // tells whether it was found. A call that threw (bad arguments)
            // returns nothing and leaves the previous call's result code.
            hits = Z_TYPE_P(return_value) == IS_TRUE ? 1 : result_code_hit(memcached_object(call));
            if (hits >= 0) pairs[count++] = {VORN_KV_INT, "KVHit", &hits, sizeof(hits)};
        }
    }
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, 0);
}
