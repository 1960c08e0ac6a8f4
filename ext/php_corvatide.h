/* The extension's globals record and the declarations its units share. */
#ifndef PHP_CORVATIDE_H
#define PHP_CORVATIDE_H

#include "php.h"

#include <atomic>
#include <cstdint>

#include "ini_entries.h"
#include "php_compat.h"
#include "request/server_keys.h"
#include "vorn/event.h"
#include "vorn/metadata.h"

#define PHP_CORVATIDE_EXTNAME "corvatide"
#define PHP_CORVATIDE_VERSION "3.8.2"

extern zend_module_entry corvatide_module_entry;

struct php_vorn_laravel_hook_set;
struct php_vorn_laravel_span;

/* One process-wide instance (non-thread-safe engine): owned by the request
 * thread. Only the profiler's clock thread writes profiler_ticks and the
 * flag profiler_stop points at, which is why those two are atomic. Request
 * heap fields are released at request shut-down at the latest.
 *
 * Each feature owns the fields under its banner: only its own code (its
 * lifecycle steps, module/lifecycle.h, and its functions) writes them; other
 * features may read them. A field's start value is the one written here (the
 * globals constructor value-initialises the record), until the feature's own
 * steps set it. */
ZEND_BEGIN_MODULE_GLOBALS(vorn)
    /* ---- request tracing (request/) ---- */
    unsigned char exit_event_state; /* 0 none, 1 exit_event prepared, 2 next event takes it */
    vorn_event_t exit_event;
    unsigned char trace_started;
    unsigned char tracing;
    char *pending_xtrace; /* request heap */
    char *trace_layer;    /* request heap, or php_vorn_request_layer itself */
    char transaction_name[256];
    char custom_transaction_name[256];
    int do_metrics;
    int triggered_trace;
    char *pd_keys; /* request heap */
    /* Other vendors' members of the incoming W3C tracestate, passed on
     * behind ours by outgoing HTTP calls; request heap, or null. */
    char *w3c_tracestate;
    HashTable *custom_kvs;

    /* ---- request data cache (request/server_cache) ---- */
    /* The request's server variables as it started. From $_SERVER: a
     * reference to the array (which the script's changes then separate
     * from), into which server_values point; from the SAPI: copies in
     * server_area, or on the request heap when it is full (server_heap_copies:
     * one bit per key), each made when first asked for (server_fetched: one
     * bit per key, then one for the protocol). */
    zval server_array;
    const char *server_values[VORN_SERVER_KEY_COUNT];
    unsigned server_fetched;
    unsigned server_heap_copies;
    size_t server_area_used;
    char server_area[1024];
    const char *server_protocol;
    bool server_cached; /* false outside a request */

    /* ---- module hooks and start-up options (module/) ---- */
    char *env_service_name;     /* process heap */
    char *ini_service_name;     /* process heap */
    char *request_service_name; /* request heap */
    int64_t span_start;         /* the request hooks' own clock: after request start-up, before shut-down */

    /* ---- error reporting (errors/); bound to their INI entries ---- */
    zend_bool enable_error_callback = 1;
    zend_bool report_suppressed_errors = 0;
    zend_bool use_error_reporting = 0;

    /* ---- function wrapping and the traced extensions (wrap/) ---- */
    /* The groups of wrapped calls acting in this request, one bit each
     * (wrap_table.h); 0 outside a request. */
    unsigned wrap_groups;
    /* 0 outside a request; in a traced one 1 when the phpredis group acts,
     * else -1; in an untraced one the number of acting curl and error_log
     * groups. */
    int wrap_state;
    /* The open phpredis batch (wrap/phpredis.cpp): bit 0 of redis_batch
     * while a pipeline or MULTI batch queues commands, redis_batch_open from
     * its entry event to its exit, redis_batch_owner the Redis object that
     * opened it (no reference: only compared). Cleared at every request
     * start. */
    int redis_batch;
    int redis_batch_open;
    zend_object *redis_batch_owner;
    int sanitize_sql = 1;
    /* What the script set on each curl handle, weakly keyed by the handle
     * object (wrap/curl.cpp); null until the first record. */
    HashTable *curl_handles;
    /* Handles added to a multi handle whose headers wait for its next
     * curl_multi_exec(). */
    int curl_pending;
    /* The multi handles whose transfers have open spans, weakly keyed like
     * curl_handles, and the number of those spans. */
    HashTable *curl_multis;
    int curl_multi_spans;
    /* The request's closure over the extension's header callback. */
    zval curl_header_closure;
    /* Set at module start-up when mysqli runs on the native driver, whose
     * records the mysqli hooks read. */
    unsigned char mysqli_native_driver;
    /* The host of each PDO object's connection, weakly keyed by the object
     * (wrap/pdo.cpp); null until the first traced PDO call of a request. */
    HashTable *pdo_hosts;
    /* The one server's host of each Memcached object, weakly keyed by the
     * object (wrap/memcached.cpp), and the count of the request's calls
     * that changed a server list, which outdates every record before it. */
    HashTable *memcached_servers;
    unsigned memcached_servers_generation;

    /* ---- sampling profiler (profiler/) ---- */
    int profiling;
    std::atomic<int> profiler_ticks;
    int profiler_last_tick;
    std::atomic<int> *profiler_stop; /* process heap */
    int profiling_interval;          /* microseconds */
    vorn_metadata_t profile_context;

    /* ---- Laravel (laravel/) ---- */
    unsigned char laravel_enabled;
    int laravel_state;
    int laravel_checks;
    unsigned char laravel_backtrace;
    php_vorn_laravel_hook_set *laravel_hooks;
    php_vorn_laravel_span *laravel_spans;
ZEND_END_MODULE_GLOBALS(vorn)

ZEND_EXTERN_MODULE_GLOBALS(vorn)
#define VORN_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(vorn, v)

/* Releases a request-heap text field and forgets it. */
static inline void php_vorn_release_request_text(char *&text) {
    if (text) efree(text);
    text = nullptr;
}

/* Source paths in the prefix of the extension's warnings. */
#define VORN_SOURCE_MODULE "php-7/vorn"
#define VORN_SOURCE_API "php-7/api"

/* E_WARNING through the engine, prefixed "path:line:function(): ". */
#define VORN_PHP_WARNING(source, format, ...) \
    zend_error(E_WARNING, "%s:%d:%s(): " format, source, __LINE__, __func__, ##__VA_ARGS__)

/* INI values are read when needed, never copied into request state:
 * per-directory and ini_set() changes apply at once. The module's plain
 * entries are read through their mirrors (ini_entries.h). */

/* As zend_ini_long() reads a value. The usual short decimal values ("0",
 * "1", "20") skip strtol(); anything else (signs, spaces, octal and hex
 * prefixes, long numbers) goes through it. */
static inline zend_long php_vorn_ini_parse_long(const char *text) {
    if (text[0] >= '1' && text[0] <= '9') {
        zend_long value = 0;
        for (int at = 0; at < 9; at++) {
            if (!text[at]) return value;
            if (text[at] < '0' || text[at] > '9') break;
            value = value * 10 + (text[at] - '0');
        }
    } else if (text[0] == '0' && !text[1]) {
        return 0;
    }
    return ZEND_STRTOL(text, NULL, 0);
}

#define VORN_INI_LONG(name) php_vorn_ini_slot_long(VORN_INI_SLOT(name))
#define VORN_INI_STRING(name) php_vorn_ini_slot_text(VORN_INI_SLOT(name))

static inline zend_long php_vorn_ini_slot_long(const php_vorn_ini_slot *slot) {
    return slot->number;
}

static inline const char *php_vorn_ini_slot_text(const php_vorn_ini_slot *slot) {
    return slot->text ? slot->text : "";
}

/* A switch is on when the low 8 bits of its integer value equal 1. */
#define VORN_INI_ON(name) ((VORN_INI_LONG(name) & 0xff) == 1)

/* Whether the SAPI is the command line's, learnt once at module start-up:
 * the SAPI never changes in a process, and the request hooks ask several
 * times per request. */
extern bool php_vorn_sapi_cli;

static inline bool php_vorn_sapi_is_cli(void) {
    return php_vorn_sapi_cli;
}

/* The command-line SAPI runs the extension only with "corvatide.enable_cli"
 * (on for any non-zero low byte). */
static inline bool php_vorn_cli_gate(void) {
    return php_vorn_sapi_cli && (VORN_INI_LONG("corvatide.enable_cli") & 0xff) == 0;
}

/* Service name of the current request: the request's, the environment's,
 * php.ini's, else "default". */
const char *php_vorn_get_service_name(void);
const char *php_vorn_get_php_version(void);
const char *php_vorn_get_install_dir(void);
int64_t php_vorn_get_install_timestamp(void);
int64_t php_vorn_get_restart_timestamp(void);

#endif /* PHP_CORVATIDE_H */
