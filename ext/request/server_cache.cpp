// The request's server variables as they were at request start-up, whatever
// the script does to $_SERVER later.
#include "request/server_cache.h"

#include <cstdlib>
#include <cstring>

#include "SAPI.h"
#include "php_corvatide.h"

namespace {

// In the order of php_vorn_server_key; read when present as strings.
const char *const kServerKeyNames[VORN_SERVER_KEY_COUNT] = {
    "HTTP_X_TRACE",         "REQUEST_URI",     "SCRIPT_NAME",          "HTTP_X_FORWARDED_HOST",
    "HTTP_X_FORWARDED_FOR", "HTTP_HOST",       "SERVER_NAME",          "SERVER_PORT",
    "REQUEST_METHOD",       "REMOTE_ADDR",     "HTTP_X_TRACE_OPTIONS", "HTTP_X_TRACE_OPTIONS_SIGNATURE",
    "HTTP_TRACEPARENT",     "HTTP_TRACESTATE",
};

// Interned once with their hashes: each request's look-ups then hash nothing.
zend_string *server_key_strings[VORN_SERVER_KEY_COUNT];
size_t server_key_lengths[VORN_SERVER_KEY_COUNT];
zend_string *https_key;
zend_string *server_global_name;

// Longest host (and host:port) used as a domain.
constexpr size_t kMaxDomainLength = 253;

zend_string *interned(const char *name) {
    zend_string *text = zend_string_init_interned(name, std::strlen(name), 1);
    zend_string_hash_val(text);
    return text;
}

// The cached string of `key` when it is at most kMaxDomainLength bytes.
const char *domain_candidate(php_vorn_server_key key, size_t *length) {
    const char *value = php_vorn_server_value(key);
    if (!value) return nullptr;
    *length = std::strlen(value);
    return *length <= kMaxDomainLength ? value : nullptr;
}

// The first usable of the forwarded host, the host and the server name.
const char *domain_host(size_t *length) {
    const char *host = domain_candidate(VORN_SERVER_HTTP_X_FORWARDED_HOST, length);
    if (!host) host = domain_candidate(VORN_SERVER_HTTP_HOST, length);
    if (!host) host = domain_candidate(VORN_SERVER_SERVER_NAME, length);
    return host;
}

// php-fpm's $_SERVER is the process environment overlaid with the request's
// FastCGI parameters, which the SAPI's getenv hook reads; nothing of it
// exists until a script uses $_SERVER.
bool reads_sapi = false;

// Bits of server_fetched beyond the keys: HTTPS.
constexpr unsigned kHttpsBit = 1u << VORN_SERVER_KEY_COUNT;

// Which of the names the worker's environment has, learnt at its first
// request (php-fpm sets a worker's environment after the fork; the master
// serves no requests, so it never learns it before forking). PHP undoes a
// script's putenv() at request end, so the environment a request starts
// with is the worker's: a name it lacks needs no search of the environment
// each time the web server did not pass it.
unsigned environment_names = 0;
bool environment_known = false;

void learn_environment(void) {
    environment_names = 0;
    for (int key = 0; key < VORN_SERVER_KEY_COUNT; key++) {
        if (getenv(kServerKeyNames[key])) environment_names |= 1u << key;
    }
    if (getenv("HTTPS")) environment_names |= kHttpsBit;
    environment_known = true;
}

const char *sapi_request_value(const char *name, size_t length, unsigned bit) {
    const char *value = sapi_module.getenv(name, length);
    if (value || !(environment_names & bit)) return value;
    return getenv(name);
}

// The same string $_SERVER would hold, read without building it (tens of
// thousands of instructions per request for a script that never reads
// $_SERVER), and only when first asked for: most requests need a few. The
// FastCGI parameters do not change during a request. The environment is only
// the fallback for a name the web server did not pass; a script's putenv()
// of a name the worker's environment has would show if it came before that
// first look. The copy keeps what was read whatever the script does
// afterwards.
const char *fetch_from_sapi(php_vorn_server_key key) {
    const char *found = sapi_request_value(kServerKeyNames[key], server_key_lengths[key], 1u << key);
    char *copy = nullptr;
    if (found) {
        // The usual short values go to the globals' area: the request heap's
        // allocator costs more than the look-up itself.
        size_t size = std::strlen(found) + 1;
        size_t used = VORN_G(server_area_used);
        if (size <= sizeof(VORN_G(server_area)) - used) {
            copy = VORN_G(server_area) + used;
            VORN_G(server_area_used) = used + size;
        } else {
            copy = static_cast<char *>(emalloc(size));
            VORN_G(server_heap_copies) |= 1u << key;
        }
        std::memcpy(copy, found, size);
    }
    VORN_G(server_values)[key] = copy;
    VORN_G(server_fetched) |= 1u << key;
    return copy;
}

void cache_from_server_global(void) {
    // Indirect while a script runs: globals then live in compiled variables.
    zval *server = zend_hash_find_ind(&EG(symbol_table), server_global_name);
    if (server) ZVAL_DEREF(server);
    if (!server || Z_TYPE_P(server) != IS_ARRAY) {
        VORN_PHP_WARNING(VORN_SOURCE_API, "vorn extension couldn't fetch _SERVER global");
        return;
    }
    // Holding the array is the copy: a script writing to $_SERVER separates
    // its own array from this one first.
    ZVAL_COPY(&VORN_G(server_array), server);
    for (int key = 0; key < VORN_SERVER_KEY_COUNT; key++) {
        zval *value = zend_hash_find(Z_ARRVAL_P(server), server_key_strings[key]);
        if (value) ZVAL_DEREF(value);
        VORN_G(server_values)[key] = value && Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : nullptr;
    }
    VORN_G(server_protocol) = zend_hash_exists(Z_ARRVAL_P(server), https_key) ? "https://" : "http://";
    VORN_G(server_fetched) = ~0u;
    VORN_G(server_cached) = true;
}

}  // namespace

php_vorn_start_result php_vorn_server_cache_module_start(void) {
    for (int key = 0; key < VORN_SERVER_KEY_COUNT; key++) {
        server_key_strings[key] = interned(kServerKeyNames[key]);
        server_key_lengths[key] = std::strlen(kServerKeyNames[key]);
    }
    https_key = interned("HTTPS");
    server_global_name = interned("_SERVER");
    reads_sapi = sapi_module.getenv && sapi_module.name && std::strcmp(sapi_module.name, "fpm-fcgi") == 0;
    return VORN_START_NEXT;
}

bool php_vorn_server_cache_reads_sapi(void) {
    return reads_sapi && SG(server_context);
}

bool php_vorn_server_globals_armed(void) {
    return zend_is_auto_global(server_global_name);
}

void php_vorn_cache_server_globals(void) {
    php_vorn_release_server_cache();
    if (php_vorn_server_cache_reads_sapi()) {
        if (!environment_known) learn_environment();
        VORN_G(server_fetched) = 0;
        VORN_G(server_cached) = true;
    } else {
        cache_from_server_global();
    }
}

void php_vorn_release_server_cache(void) {
    if (!VORN_G(server_cached)) return;
    if (Z_TYPE(VORN_G(server_array)) != IS_UNDEF) {
        zval_ptr_dtor(&VORN_G(server_array));
        ZVAL_UNDEF(&VORN_G(server_array));
    } else {
        // Only values too long for the globals' area were copied to the heap.
        for (unsigned copies = VORN_G(server_heap_copies); copies; copies &= copies - 1) {
            efree(const_cast<char *>(VORN_G(server_values)[__builtin_ctz(copies)]));
        }
    }
    VORN_G(server_cached) = false;
    VORN_G(server_fetched) = 0;
    VORN_G(server_heap_copies) = 0;
    VORN_G(server_area_used) = 0;
}

const char *php_vorn_server_value(php_vorn_server_key key) {
    if (!VORN_G(server_cached)) return nullptr;
    if (VORN_G(server_fetched) & (1u << key)) return VORN_G(server_values)[key];
    return fetch_from_sapi(key);
}

const char *php_vorn_server_value_glance(php_vorn_server_key key) {
    if (!VORN_G(server_cached)) return nullptr;
    if (VORN_G(server_fetched) & (1u << key)) return VORN_G(server_values)[key];
    return sapi_request_value(kServerKeyNames[key], server_key_lengths[key], 1u << key);
}

const char *php_vorn_server_protocol(void) {
    if (!VORN_G(server_cached)) return nullptr;
    if (!(VORN_G(server_fetched) & kHttpsBit)) {
        VORN_G(server_protocol) = sapi_request_value("HTTPS", 5, kHttpsBit) ? "https://" : "http://";
        VORN_G(server_fetched) |= kHttpsBit;
    }
    return VORN_G(server_protocol);
}

const char *php_vorn_server_cache_get(const char *key) {
    if (std::strcmp(key, "PROTOCOL") == 0) return php_vorn_server_protocol();
    for (int at = 0; at < VORN_SERVER_KEY_COUNT; at++) {
        if (std::strcmp(key, kServerKeyNames[at]) == 0)
            return php_vorn_server_value(static_cast<php_vorn_server_key>(at));
    }
    return nullptr;
}

bool php_vorn_has_domain(void) {
    size_t length = 0;
    return domain_host(&length) != nullptr;
}

int vorn_php_get_domain(char *domain) {
    domain[0] = '\0';
    size_t length = 0;
    const char *host = domain_host(&length);
    if (!host) return -1;

    std::memcpy(domain, host, length + 1);
    if (std::memchr(host, ':', length)) return 0;
    const char *port = php_vorn_server_value(VORN_SERVER_SERVER_PORT);
    if (!port) return 0;
    size_t port_length = std::strlen(port);
    if (std::strcmp(port, "80") != 0 && std::strcmp(port, "443") != 0 && length + 1 + port_length <= kMaxDomainLength) {
        domain[length] = ':';
        std::memcpy(domain + length + 1, port, port_length + 1);
    }
    return 0;
}
