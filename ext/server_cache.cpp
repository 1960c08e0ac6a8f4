// The request's server variables, copied once at request start-up so that
// tracing and filtering never walk $_SERVER again.
#include "server_cache.h"

#include <cstring>

#include "php_corvatide.h"

namespace {

// Copied when present as strings, in this order.
const char *const kCachedServerKeys[] = {
    "HTTP_X_TRACE", "REQUEST_URI", "SCRIPT_NAME", "HTTP_X_FORWARDED_HOST", "HTTP_X_FORWARDED_FOR",
    "HTTP_HOST",    "SERVER_NAME", "SERVER_PORT", "REQUEST_METHOD",        "REMOTE_ADDR",
};
// Copied after PROTOCOL, by the same rule as the keys above.
const char *const kCachedOptionKeys[] = {"HTTP_X_TRACE_OPTIONS", "HTTP_X_TRACE_OPTIONS_SIGNATURE"};

// Longest host (and host:port) used as a domain.
constexpr size_t kMaxDomainLength = 253;

// Only a string value (after following a reference) is cached; the copy shares the zend_string by
// taking a reference to it, and replaces any entry of the same key.
void copy_string_entry(HashTable *cache, HashTable *server, const char *key) {
    size_t length = std::strlen(key);
    zval *value = zend_hash_str_find(server, key, length);
    if (!value) return;
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) != IS_STRING) return;
    zval copy;
    ZVAL_STR_COPY(&copy, Z_STR_P(value));
    zend_hash_str_update(cache, key, length, &copy);
}

// The cached string of `key` when it is at most kMaxDomainLength bytes.
const char *domain_candidate(const char *key) {
    const char *value = php_vorn_server_cache_get(key);
    return value && std::strlen(value) <= kMaxDomainLength ? value : nullptr;
}

}  // namespace

void php_vorn_cache_server_globals(void) {
    // Drops a cache built earlier in the request, so a second call replaces it rather than leaking
    // it.
    php_vorn_release_server_cache();
    // Indirect while a script runs: globals then live in compiled variables.
    zval *server = zend_hash_str_find_ind(&EG(symbol_table), ZEND_STRL("_SERVER"));
    if (server) ZVAL_DEREF(server);
    // On failure the cache stays null, and every lookup then answers null.
    if (!server || Z_TYPE_P(server) != IS_ARRAY) {
        VORN_PHP_WARNING(VORN_SOURCE_API, "vorn extension couldn't fetch _SERVER global");
        return;
    }

    HashTable *cache = zend_new_array(16);
    HashTable *values = Z_ARRVAL_P(server);
    for (const char *key : kCachedServerKeys) copy_string_entry(cache, values, key);
    zval protocol;
    // Any HTTPS entry means https, whatever its value, "off" included.
    bool https = zend_hash_str_exists(values, ZEND_STRL("HTTPS"));
    ZVAL_STRING(&protocol, https ? "https://" : "http://");
    zend_hash_str_update(cache, ZEND_STRL("PROTOCOL"), &protocol);
    for (const char *key : kCachedOptionKeys) copy_string_entry(cache, values, key);
    VORN_G(server_cache) = cache;
}

void php_vorn_release_server_cache(void) {
    if (VORN_G(server_cache)) {
        zend_array_destroy(VORN_G(server_cache));
        VORN_G(server_cache) = nullptr;
    }
}

const char *php_vorn_server_cache_get(const char *key) {
    // Null before the first caching, after a release, or when $_SERVER could not be read.
    if (!VORN_G(server_cache)) return nullptr;
    zval *value = zend_hash_str_find(VORN_G(server_cache), key, std::strlen(key));
    return value && Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : nullptr;
}

int vorn_php_get_domain(char *domain) {
    domain[0] = '\0';
    // Each candidate longer than 253 bytes is passed over rather than cut, so the next source is
    // tried.
    const char *host = domain_candidate("HTTP_X_FORWARDED_HOST");
    if (!host) host = domain_candidate("HTTP_HOST");
    if (!host) host = domain_candidate("SERVER_NAME");
    if (!host) return -1;

    size_t length = std::strlen(host);
    // Copied with its NUL: at most 254 bytes, within VORN_DOMAIN_SIZE.
    std::memcpy(domain, host, length + 1);
    // A host that carries a port already is kept as it is.
    if (std::strchr(host, ':')) return 0;
    const char *port = php_vorn_server_cache_get("SERVER_PORT");
    // Appends a port other than 80 and 443 only when the result stays within 253 bytes:
    // "shop.test" (9 bytes) and port "8080" give "shop.test:8080" (14).
    if (port && std::strcmp(port, "80") != 0 && std::strcmp(port, "443") != 0 &&
        length + 1 + std::strlen(port) <= kMaxDomainLength) {
        domain[length] = ':';
        std::memcpy(domain + length + 1, port, std::strlen(port) + 1);
    }
    return 0;
}
