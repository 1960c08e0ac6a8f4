// What the database families share: query sources, query texts made ready
// for events, host names from connection texts and bound values as BSON.
// Request thread only.
#include "wrap/database.h"

#include <cstring>

#include "php_corvatide.h"
#include "request/zval_bson.h"
#include "vorn/sql_sanitizer.h"

namespace {

// How much of a query text the sanitizer reads at most.
constexpr size_t kSanitizeWindow = 64 * 1024;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char *request_copy(const char *text, size_t length) {
    char *copy = static_cast<char *>(emalloc(length + 1));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool php_vorn_query_source_text(zend_execute_data *call, int source, const char **text, size_t *length) {
    switch (source) {
        case VORN_QUERY_COMMIT:
            *text = "COMMIT";
            *length = 6;
            return true;
        case VORN_QUERY_ROLLBACK:
            *text = "ROLLBACK";
            *length = 8;
            return true;
        case VORN_QUERY_ARGUMENT:
        case VORN_QUERY_MULTI:
        case VORN_QUERY_ARGUMENT_PARAMS:
            break;
        default:
            return false;
    }
    uint32_t count = ZEND_CALL_NUM_ARGS(call);
    for (uint32_t at = 1; at <= count && at <= 2; at++) {
        zval *arg = ZEND_CALL_ARG(call, at);
        ZVAL_DEREF(arg);
        if (Z_TYPE_P(arg) == IS_STRING) {
            *text = Z_STRVAL_P(arg);
            *length = Z_STRLEN_P(arg);
            return true;
        }
    }
    return false;
}

int get_sql_sanitizer_flags(const char *driver) {
    int mode = VORN_G(sanitize_sql);
    if (mode & 2) return 1;
    if (mode & 4) return 0;
    if (driver && (std::strcmp(driver, "pgsql") == 0 || std::strcmp(driver, "oci") == 0)) return 0;
    return 1;
}

php_vorn_query_text php_vorn_query_text_prepare(const char *text, size_t length, const char *driver) {
    if (VORN_G(sanitize_sql) == 0) return {text, length < kVornQueryTextLimit ? length : kVornQueryTextLimit, nullptr};
    // The sanitizer writes each byte's result once it has read that byte
    // (or the next one), so a sanitized window starts as the sanitized whole
    // does but for its last bytes. A window many times the event's limit
    // keeps a 10 MB statement from costing a 10 MB copy and pass per call;
    // values are never copied, whatever the window cuts.
    size_t window = length < kSanitizeWindow ? length : kSanitizeWindow;
    char *copy = static_cast<char *>(emalloc(window + 1));
    std::memcpy(copy, text, window);
    size_t sanitized = vorn_sanitize_sql(copy, window, get_sql_sanitizer_flags(driver));
    return {copy, sanitized < kVornQueryTextLimit ? sanitized : kVornQueryTextLimit, copy};
}

void php_vorn_query_text_release(php_vorn_query_text *query) {
    if (query->owned) efree(query->owned);
    query->owned = nullptr;
    query->text = nullptr;
}

const char *php_vorn_hostinfo_host(const char *info, size_t *length) {
    if (!info) return nullptr;
    // A TCP link's text ("127.0.0.1 via TCP/IP") answers without the
    // searches below: no prefix they look for starts with another letter.
    constexpr char kTcpSuffix[] = " via TCP/IP";
    constexpr size_t kTcpSuffixLength = sizeof(kTcpSuffix) - 1;
    size_t size = std::strlen(info);
    if (info[0] != 'L' && info[0] != 'S' && size > kTcpSuffixLength &&
        std::memcmp(info + size - kTcpSuffixLength, kTcpSuffix, kTcpSuffixLength) == 0) {
        const char *space = std::strchr(info, ' ');
        if (space == info) return nullptr;
        *length = static_cast<size_t>(space - info);
        return info;
    }
    if (starts_with(info, "Localhost") || starts_with(info, "Shared memory")) {
        *length = 9;
        return "localhost";
    }
    if (starts_with(info, "Shared pipe")) return nullptr;
    const char *space = std::strchr(info, ' ');
    if (!std::strstr(info, "TCP/IP") || !space || space == info) return nullptr;
    *length = static_cast<size_t>(space - info);
    return info;
}

char *php_vorn_hostinfo_to_hostname(const char *info, size_t *length) {
    const char *host = php_vorn_hostinfo_host(info, length);
    return host ? request_copy(host, *length) : nullptr;
}

// Entries are separated by ";" or white space; the host entry may be the
// last one, with nothing after its value.
char *php_vorn_dsn_hostname(const char *dsn, size_t dsn_length, size_t *length) {
    if (!dsn) return nullptr;
    const char *end = dsn + dsn_length;
    const char *at = dsn;
    while (at < end) {
        while (at < end && (*at == ';' || is_space(*at))) at++;
        const char *entry = at;
        while (at < end && *at != ';' && !is_space(*at)) at++;
        const char *equals = static_cast<const char *>(std::memchr(entry, '=', static_cast<size_t>(at - entry)));
        if (!equals) continue;
        size_t key_length = static_cast<size_t>(equals - entry);
        bool host_key = (key_length == 4 && std::strncmp(entry, "host", 4) == 0) ||
                        (key_length == 8 && std::strncmp(entry, "hostname", 8) == 0);
        if (!host_key || equals + 1 == at) continue;
        *length = static_cast<size_t>(at - (equals + 1));
        return request_copy(equals + 1, *length);
    }
    return nullptr;
}

char *php_vorn_query_args_bson(HashTable *values) {
    if (!values || zend_hash_num_elements(values) == 0) return nullptr;
    serialize_buffer buf;
    vorn_serialize_buffer_init(&buf, 1024);
    vorn_zval_to_bson(&buf, values, 0);
    int32_t length;
    std::memcpy(&length, buf.start, sizeof(length));
    // A document beyond BSON's size limit has no length: no "QueryArgs".
    if (length <= 0) {
        efree(buf.start);
        return nullptr;
    }
    return buf.start;
}
