// Hooks of the memcached family (layer "memcached"): the key methods of the
// class Memcached of php-memcached, their *ByKey forms and the multi-key
// ones. The server host and the result code come from the object's own
// methods (getServerList or getServerByKey, getResultCode), called as the
// script would call them: php-memcached's records are not part of its
// installed headers. Request thread only.
#include "php_corvatide.h"
#include "request/trace_event.h"
#include "wrap/cache.h"
#include "wrap/wrap.h"
#include "wrap/wrap_table.h"
#include "zend_weakrefs.h"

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
    return php_vorn_memcached_row_kind(row.variant) == VORN_MEMCACHED_SET;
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

// What a Memcached object's server list was at its first traced call since
// the list last changed in this request: with one server every key goes to
// it, and its host is read once (getServerList) instead of on every call
// (getServerByKey). Request heap; released with the object or at request
// end.
struct ServersRecord {
    unsigned generation;  // VORN_G(memcached_servers_generation) when read
    zend_string *host;    // the one server's host; null: not exactly one server
};

void release_servers_record(zval *entry) {
    auto *record = static_cast<ServersRecord *>(Z_PTR_P(entry));
    if (record->host) zend_string_release(record->host);
    efree(record);
}

// The host getServerList names when the object has exactly one server.
zend_string *only_server_host(zend_object *object) {
    static zend_function *method = nullptr;
    if (!method) method = memcached_method("getserverlist", 13);
    if (!method) return nullptr;
    zval result;
    ZVAL_UNDEF(&result);
    zend_call_known_instance_method_with_0_params(method, object, &result);
    zend_string *host = nullptr;
    if (Z_TYPE(result) == IS_ARRAY && zend_hash_num_elements(Z_ARRVAL(result)) == 1) {
        zval *server = zend_hash_index_find(Z_ARRVAL(result), 0);
        zval *name =
            server && Z_TYPE_P(server) == IS_ARRAY ? zend_hash_str_find(Z_ARRVAL_P(server), "host", 4) : nullptr;
        if (name && Z_TYPE_P(name) == IS_STRING) host = zend_string_copy(Z_STR_P(name));
    }
    zval_ptr_dtor(&result);
    return host;
}

// A key the client library hashes to a server without refusing it: well
// within its 250 bytes, printable, no spaces (what it checks when told to
// verify keys). Other keys are left to getServerByKey, which may refuse them.
bool plain_key(const zend_string *key) {
    if (ZSTR_LEN(key) == 0 || ZSTR_LEN(key) > 200) return false;
    for (size_t at = 0; at < ZSTR_LEN(key); at++) {
        unsigned char c = static_cast<unsigned char>(ZSTR_VAL(key)[at]);
        if (c <= ' ' || c >= 0x7f) return false;
    }
    return true;
}

// The host every key of the object goes to when it has one server, or
// null (several servers, none, a key the library may refuse): then the
// caller asks getServerByKey. Owned by the object's record.
const zend_string *single_server_host(zend_object *object, const zend_string *server_key) {
    if (!object || !plain_key(server_key)) return nullptr;
    HashTable *records = VORN_G(memcached_servers);
    if (records) {
        auto *record =
            static_cast<ServersRecord *>(zend_hash_index_find_ptr(records, zend_object_to_weakref_key(object)));
        if (record && record->generation == VORN_G(memcached_servers_generation)) return record->host;
        if (record) zend_weakrefs_hash_del(records, object);
    }
    unsigned generation = VORN_G(memcached_servers_generation);
    zend_string *host = only_server_host(object);
    // No record when getServerList threw (a Memcached whose constructor
    // never ran): getServerByKey is asked as before, and throws the same.
    if (EG(exception)) {
        zend_clear_exception();
        if (host) zend_string_release(host);
        return nullptr;
    }
    auto *record = static_cast<ServersRecord *>(emalloc(sizeof(ServersRecord)));
    *record = {generation, host};
    php_vorn_wrap_weak_table_add(&VORN_G(memcached_servers), 8, release_servers_record, object, record);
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
    if (php_vorn_memcached_row_kind(row.variant) != VORN_MEMCACHED_DELETE) return zend_hash_num_elements(results);
    zend_long found = 0;
    zval *value;
    // clang-format off
    ZEND_HASH_FOREACH_VAL(results, value) {
        if (Z_TYPE_P(value) == IS_TRUE) found++;
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    return found;
}

// A single-key get that returned a value found its key, unless a
// read-through callback (the argument after the key) may have supplied the
// value: its result code is then the one to ask. Spares a call of
// getResultCode per hit.
bool found_by_get(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row) {
    if (Z_TYPE_P(return_value) == IS_FALSE || php_vorn_memcached_row_kind(row.variant) != VORN_MEMCACHED_GET)
        return false;
    zval *callback = argument(call, php_vorn_memcached_key_index(row.variant) + 1);
    return !callback || Z_TYPE_P(callback) == IS_NULL;
}

// Writes pay no attention to hits.
bool reports_hit(const php_vorn_wrapped_call &row) {
    php_vorn_memcached_kind kind = php_vorn_memcached_row_kind(row.variant);
    return kind != VORN_MEMCACHED_SET && kind != VORN_MEMCACHED_COUNTER;
}

}  // namespace

long php_vorn_memcached_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    zend_string *server_key = nullptr;
    zval *key = call_keys(call, row, &server_key);
    const char *host = nullptr;
    size_t host_length = 0;
    char *asked = nullptr;
    if (server_key && VORN_INI_ON("corvatide.enable_memcached_hosts")) {
        zend_object *object = memcached_object(call);
        if (const zend_string *only = single_server_host(object, server_key)) {
            host = ZSTR_VAL(only);
            host_length = ZSTR_LEN(only);
        } else {
            host = asked = server_host(object, server_key, &host_length);
        }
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
    php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_FIXED_NAMES);
    if (asked) efree(asked);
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
            bool found = Z_TYPE_P(return_value) == IS_TRUE || found_by_get(call, return_value, row);
            hits = found ? 1 : result_code_hit(memcached_object(call));
            if (hits >= 0) pairs[count++] = {VORN_KV_INT, "KVHit", &hits, sizeof(hits)};
        }
    }
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
}

long php_vorn_memcached_servers_in(zend_execute_data *, zval *, const php_vorn_wrapped_call &) {
    VORN_G(memcached_servers_generation)++;
    return 0;
}
