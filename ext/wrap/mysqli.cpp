// Hooks of the mysqli family (layer "php_mysqli"): the procedural functions
// and the methods of mysqli and mysqli_stmt. Links and statements are read
// from mysqli's and the native driver's own records (ext/mysqli and
// ext/mysqlnd headers of the engine the extension is built for); PHP 8.2's
// mysqli runs on the native driver only. Request thread only.
#include <cstring>

#include "php_corvatide.h"
#include "request/trace_event.h"
#include "wrap/database.h"
#include "wrap/wrap_table.h"

#include "ext/mysqli/php_mysqli_structs.h"

namespace {

constexpr const char *kLayer = "php_mysqli";
constexpr const char *kFlavor = "mysql";

zend_class_entry *find_class(const char *lower_name, size_t length) {
    return static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), lower_name, length));
}

// mysqli's classes, once mysqli has registered them.
zend_class_entry *link_class(void) {
    static zend_class_entry *ce = nullptr;
    if (!ce) ce = find_class("mysqli", 6);
    return ce;
}

zend_class_entry *statement_class(void) {
    static zend_class_entry *ce = nullptr;
    if (!ce) ce = find_class("mysqli_stmt", 11);
    return ce;
}

// The call's object when it is one of `ce` (a subclass's included), else
// its first argument when that is.
zval *object_of(zend_execute_data *call, zend_class_entry *ce) {
    if (!ce) return nullptr;
    zval *self = &call->This;
    if (Z_TYPE_P(self) == IS_OBJECT && instanceof_function(Z_OBJCE_P(self), ce)) return self;
    if (ZEND_CALL_NUM_ARGS(call) < 1) return nullptr;
    zval *first = ZEND_CALL_ARG(call, 1);
    ZVAL_DEREF(first);
    if (Z_TYPE_P(first) == IS_OBJECT && instanceof_function(Z_OBJCE_P(first), ce)) return first;
    return nullptr;
}

// The record behind a mysqli object: null once closed, or before it is
// connected or prepared.
void *valid_record(zval *object) {
    if (!object || !VORN_G(mysqli_native_driver)) return nullptr;
    auto *resource = static_cast<MYSQLI_RESOURCE *>(Z_MYSQLI_P(object)->ptr);
    if (!resource || resource->status < MYSQLI_STATUS_VALID) return nullptr;
    return resource->ptr;
}

MY_STMT *statement_record(zval *object) {
    return static_cast<MY_STMT *>(valid_record(object));
}

// The host-info text of the call's link, or of its statement's connection.
const char *host_info(zend_execute_data *call) {
    if (auto *link = static_cast<MY_MYSQL *>(valid_record(object_of(call, link_class())))) {
        return link->mysql && link->mysql->data ? link->mysql->data->host_info : nullptr;
    }
    MY_STMT *stmt = statement_record(object_of(call, statement_class()));
    if (!stmt || !stmt->stmt || !stmt->stmt->data || !stmt->stmt->data->conn) return nullptr;
    return stmt->stmt->data->conn->host_info;
}

// The query text a statement keeps from its prepare call. A statement
// prepared again reports its new query: the text it kept is replaced.
void attach_query(zval *statement, zend_execute_data *call) {
    MY_STMT *stmt = statement_record(statement);
    const char *text = nullptr;
    size_t length = 0;
    if (!stmt || !php_vorn_query_source_text(call, VORN_QUERY_ARGUMENT, &text, &length)) return;
    // mysqli releases it with the statement (efree), as it does the copy
    // it makes itself in its index-reporting mode.
    if (stmt->query) efree(stmt->query);
    char *copy = static_cast<char *>(emalloc(length + 1));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    stmt->query = copy;
}

// The values of the call's first array argument among its first `within`
// (execute($params), execute_query($query, $params)) as "QueryArgs", or null.
char *array_argument_bson(zend_execute_data *call, uint32_t within) {
    uint32_t count = ZEND_CALL_NUM_ARGS(call);
    for (uint32_t at = 1; at <= count && at <= within; at++) {
        zval *arg = ZEND_CALL_ARG(call, at);
        ZVAL_DEREF(arg);
        if (Z_TYPE_P(arg) == IS_ARRAY) return php_vorn_query_args_bson(Z_ARRVAL_P(arg));
    }
    return nullptr;
}

// The values an execute call sends: its array argument (execute($params)),
// else the variables bound to the statement.
char *statement_values_bson(zend_execute_data *call, MY_STMT *stmt) {
    if (char *doc = array_argument_bson(call, 2)) return doc;
    if (!stmt->stmt || !stmt->stmt->data || !stmt->stmt->data->param_bind) return nullptr;
    MYSQLND_STMT_DATA *data = stmt->stmt->data;
    HashTable values;
    zend_hash_init(&values, data->param_count, nullptr, nullptr, 0);
    for (unsigned at = 0; at < data->param_count; at++) {
        zval *value = &data->param_bind[at].zv;
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) != IS_UNDEF) zend_hash_next_index_insert(&values, value);
    }
    // The values are borrowed: the table has no destructor.
    char *doc = php_vorn_query_args_bson(&values);
    zend_hash_destroy(&values);
    return doc;
}

bool call_failed(zval *return_value) {
    return Z_TYPE_P(return_value) == IS_NULL || Z_TYPE_P(return_value) == IS_FALSE ||
           Z_TYPE_P(return_value) == IS_UNDEF;
}

// The entry event of a mysqli call: its operation, the flavor, the query
// text under `query_key` and the bound values, when there are any. Releases
// the text and the values.
void send_entry(const php_vorn_wrapped_call &row, const char *query_key, php_vorn_query_text *query, char *args) {
    vorn_kv_t pairs[5];
    int count = 0;
    pairs[count++] = {VORN_KV_STRING, "Function", row.operation, 0};
    pairs[count++] = {VORN_KV_STRING, "Flavor", kFlavor, 0};
    if (query->text) pairs[count++] = {VORN_KV_BINARY, query_key, query->text, query->length};
    if (args) pairs[count++] = {VORN_KV_BSON, "QueryArgs", args, 0};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_BACKTRACE | VORN_EVENT_FIXED_NAMES);
    php_vorn_query_text_release(query);
    if (args) efree(args);
}

void send_exit(const vorn_metadata_t *snapshot, const char *host, size_t host_length) {
    vorn_kv_t pairs[3];
    int count = 0;
    pairs[count++] = {VORN_KV_METADATA, "Edge", snapshot, 0};
    if (host) pairs[count++] = {VORN_KV_BINARY, "RemoteHost", host, host_length};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
}

}  // namespace

void php_vorn_database_module_start(void) {
    VORN_G(mysqli_native_driver) =
        zend_hash_str_exists(&module_registry, "mysqli", 6) && zend_hash_str_exists(&module_registry, "mysqlnd", 7);
}

long php_vorn_mysqli_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    const char *text = nullptr;
    size_t length = 0;
    php_vorn_query_text query = {nullptr, 0, nullptr};
    if (php_vorn_query_source_text(call, row.variant, &text, &length)) {
        query = php_vorn_query_text_prepare(text, length, kFlavor);
    }
    // execute_query's parameters, which only an unsanitized query shows.
    char *args = nullptr;
    if (row.variant == VORN_QUERY_ARGUMENT_PARAMS && query.text && VORN_G(sanitize_sql) == 0) {
        args = array_argument_bson(call, 3);
    }
    send_entry(row, row.variant == VORN_QUERY_MULTI ? "Queries" : "Query", &query, args);
    return 0;
}

long php_vorn_mysqli_stmt_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    MY_STMT *stmt = statement_record(object_of(call, statement_class()));
    php_vorn_query_text query = {nullptr, 0, nullptr};
    char *args = nullptr;
    if (stmt && stmt->query) {
        query = php_vorn_query_text_prepare(stmt->query, std::strlen(stmt->query), kFlavor);
        if (VORN_G(sanitize_sql) == 0) args = statement_values_bson(call, stmt);
    }
    send_entry(row, "Query", &query, args);
    return 0;
}

void php_vorn_mysqli_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long,
                         const php_vorn_wrapped_call &) {
    size_t host_length = 0;
    const char *host = call_failed(return_value) ? nullptr : php_vorn_hostinfo_host(host_info(call), &host_length);
    send_exit(snapshot, host, host_length);
}

long php_vorn_mysqli_prepare_in(zend_execute_data *, zval *, const php_vorn_wrapped_call &) {
    return 0;
}

void php_vorn_mysqli_prepare_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *, long,
                                 const php_vorn_wrapped_call &) {
    if (Z_TYPE_P(return_value) == IS_OBJECT) attach_query(return_value, call);
}

void php_vorn_mysqli_stmt_prepare_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *, long,
                                      const php_vorn_wrapped_call &) {
    if (!call_failed(return_value)) attach_query(object_of(call, statement_class()), call);
}
