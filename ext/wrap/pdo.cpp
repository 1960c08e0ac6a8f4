// Hooks of the PDO family (layer "php_pdo"): PDO::exec, query, commit and
// rollback, PDOStatement::execute. The connection and the statement are read
// from PDO's own records (ext/pdo/php_pdo_driver.h). Request thread only.
#include <cstring>

#include "php_corvatide.h"
#include "request/trace_event.h"
#include "wrap/database.h"
#include "wrap/wrap.h"
#include "wrap/wrap_table.h"

#include "ext/pdo/php_pdo_driver.h"
#include "zend_weakrefs.h"

namespace {

constexpr const char *kLayer = "php_pdo";

// The connection record of a PDO object (a user subclass's included), or
// null before its constructor ran.
pdo_dbh_t *connection_of(zend_execute_data *call) {
    zval *self = &call->This;
    if (Z_TYPE_P(self) != IS_OBJECT) return nullptr;
    pdo_dbh_t *dbh = Z_PDO_DBH_P(self);
    return dbh && dbh->driver ? dbh : nullptr;
}

pdo_stmt_t *statement_of(zend_execute_data *call) {
    zval *self = &call->This;
    if (Z_TYPE_P(self) != IS_OBJECT) return nullptr;
    return Z_PDO_STMT_P(self);
}

const char *driver_name(const pdo_dbh_t *dbh) {
    return dbh && dbh->driver ? dbh->driver->driver_name : nullptr;
}

// mysql: the connection's own host info; sqlite: the database file; other
// drivers: the host entry of the data source.
char *pdo_get_hostname(pdo_dbh_t *dbh, size_t *length) {
    const char *driver = driver_name(dbh);
    if (!driver) return nullptr;
    if (std::strcmp(driver, "mysql") == 0 && dbh->methods && dbh->methods->get_attribute && dbh->driver_data) {
        zval status;
        ZVAL_UNDEF(&status);
        char *host = nullptr;
        if (dbh->methods->get_attribute(dbh, PDO_ATTR_CONNECTION_STATUS, &status) > 0 && Z_TYPE(status) == IS_STRING &&
            Z_STRLEN(status) > 0) {
            host = php_vorn_hostinfo_to_hostname(Z_STRVAL(status), length);
        }
        zval_ptr_dtor(&status);
        if (host) return host;
    }
    if (!dbh->data_source) return nullptr;
    if (std::strcmp(driver, "sqlite") == 0) {
        *length = dbh->data_source_len;
        char *copy = static_cast<char *>(emalloc(*length + 1));
        std::memcpy(copy, dbh->data_source, *length);
        copy[*length] = '\0';
        return copy;
    }
    return php_vorn_dsn_hostname(dbh->data_source, dbh->data_source_len, length);
}

// The host of one PDO object's connection, as pdo_get_hostname found it at
// the object's first traced call: a connection keeps its host for life, and
// asking the driver (or parsing the data source) again on every call was a
// large part of a span's cost. The connection fields it came from are kept
// to tell a constructor run again on the object from the same connection.
// Request heap; released with the object or at request end.
struct HostRecord {
    const pdo_dbh_t *dbh;
    const void *driver_data;
    const char *data_source;
    char *host;  // null: the connection names none
    size_t length;
};

void release_host_record(zval *entry) {
    auto *record = static_cast<HostRecord *>(Z_PTR_P(entry));
    if (record->host) efree(record->host);
    efree(record);
}

// The cached host of the PDO object `owner` (whose connection is `dbh`):
// null when the connection names none. Never a copy: valid until the
// object is freed or the request ends.
const HostRecord *connection_host(zend_object *owner, pdo_dbh_t *dbh) {
    HashTable *records = VORN_G(pdo_hosts);
    zend_ulong key = zend_object_to_weakref_key(owner);
    if (records) {
        auto *record = static_cast<HostRecord *>(zend_hash_index_find_ptr(records, key));
        if (record && record->dbh == dbh && record->driver_data == dbh->driver_data &&
            record->data_source == dbh->data_source) {
            return record;
        }
        if (record) zend_weakrefs_hash_del(records, owner);
    }
    auto *record = static_cast<HostRecord *>(emalloc(sizeof(HostRecord)));
    *record = {dbh, dbh->driver_data, dbh->data_source, nullptr, 0};
    record->host = pdo_get_hostname(dbh, &record->length);
    php_vorn_wrap_weak_table_add(&VORN_G(pdo_hosts), 8, release_host_record, owner, record);
    return record;
}

void send_entry(const char *operation, const char *driver, const char *text, size_t length) {
    php_vorn_query_text query = {nullptr, 0, nullptr};
    if (text) query = php_vorn_query_text_prepare(text, length, driver);
    vorn_kv_t pairs[4];
    int count = 0;
    pairs[count++] = {VORN_KV_STRING, "Function", operation, 0};
    if (driver) pairs[count++] = {VORN_KV_STRING, "Flavor", driver, 0};
    if (query.text) pairs[count++] = {VORN_KV_BINARY, "Query", query.text, query.length};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_BACKTRACE | VORN_EVENT_FIXED_NAMES);
    php_vorn_query_text_release(&query);
}

// The bound parameters' values in binding order.
char *bound_values_bson(pdo_stmt_t *stmt) {
    if (VORN_G(sanitize_sql) != 0 || !stmt->bound_params || zend_hash_num_elements(stmt->bound_params) == 0) {
        return nullptr;
    }
    HashTable values;
    zend_hash_init(&values, zend_hash_num_elements(stmt->bound_params), nullptr, nullptr, 0);
    void *entry;
    // clang-format off
    ZEND_HASH_FOREACH_PTR(stmt->bound_params, entry) {
        auto *param = static_cast<pdo_bound_param_data *>(entry);
        zval *value = &param->parameter;
        ZVAL_DEREF(value);
        zend_hash_next_index_insert(&values, value);
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    // The values are borrowed: the table has no destructor.
    char *doc = php_vorn_query_args_bson(&values);
    zend_hash_destroy(&values);
    return doc;
}

}  // namespace

long php_vorn_pdo_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    const char *text = nullptr;
    size_t length = 0;
    if (!php_vorn_query_source_text(call, row.variant, &text, &length)) text = nullptr;
    send_entry(row.operation, driver_name(connection_of(call)), text, length);
    return 0;
}

void php_vorn_pdo_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long,
                      const php_vorn_wrapped_call &) {
    const HostRecord *host = nullptr;
    pdo_dbh_t *dbh = connection_of(call);
    if (dbh && Z_TYPE_P(return_value) != IS_FALSE) host = connection_host(Z_OBJ(call->This), dbh);
    vorn_kv_t pairs[3];
    int count = 0;
    pairs[count++] = {VORN_KV_METADATA, "Edge", snapshot, 0};
    if (host && host->host) pairs[count++] = {VORN_KV_STRING, "RemoteHost", host->host, host->length};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
}

long php_vorn_pdostatement_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    pdo_stmt_t *stmt = statement_of(call);
    pdo_dbh_t *dbh = stmt ? stmt->dbh : nullptr;
    if (!dbh) {
        vorn_kv_t pairs[] = {{VORN_KV_STRING, "Function", row.operation, 0}, {VORN_KV_END, nullptr, nullptr, 0}};
        php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_BACKTRACE | VORN_EVENT_FIXED_NAMES);
        return 0;
    }
    zend_string *query = stmt->query_string;
    send_entry(row.operation, driver_name(dbh), query ? ZSTR_VAL(query) : nullptr, query ? ZSTR_LEN(query) : 0);
    return 0;
}

void php_vorn_pdostatement_out(zend_execute_data *call, zval *, const vorn_metadata_t *snapshot, long,
                               const php_vorn_wrapped_call &) {
    pdo_stmt_t *stmt = statement_of(call);
    pdo_dbh_t *dbh = stmt ? stmt->dbh : nullptr;
    char *host = nullptr;
    size_t host_length = 0;
    const HostRecord *cached = nullptr;
    char *args = nullptr;
    if (dbh) {
        // A statement keeps its PDO object alive: its host is the object's.
        if (Z_TYPE(stmt->database_object_handle) == IS_OBJECT) {
            cached = connection_host(Z_OBJ(stmt->database_object_handle), dbh);
            host = cached->host;
            host_length = cached->length;
        } else {
            host = pdo_get_hostname(dbh, &host_length);
        }
        args = bound_values_bson(stmt);
    }
    // The bound values go first, as in every event that carries them.
    vorn_kv_t pairs[4];
    int count = 0;
    if (args) pairs[count++] = {VORN_KV_BSON, "QueryArgs", args, 0};
    pairs[count++] = {VORN_KV_METADATA, "Edge", snapshot, 0};
    if (host) pairs[count++] = {VORN_KV_STRING, "RemoteHost", host, host_length};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
    if (host && !cached) efree(host);
    if (args) efree(args);
}
