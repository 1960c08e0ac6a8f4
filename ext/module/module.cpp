// The module as the engine sees it: entry, INI table, globals and the
// module and request hooks, which walk the features' lifecycle steps
// (lifecycle.h) and keep the request's span clock.
#define VORN_LOG_UNIT "vorn"

#include "php_corvatide.h"

#include <cstring>
#include <new>

#include "SAPI.h"
#include "ext/standard/info.h"

#include "corvatide_arginfo.h"
#include "module/features.h"
#include "module/preload.h"
#include "module/startup.h"
#include "request/decision.h"
#include "request/request.h"
#include "request/server_cache.h"
#include "vorn/decisions.h"
#include "vorn/timing.h"
#include "vorn/version.h"

ZEND_DECLARE_MODULE_GLOBALS(vorn)

php_vorn_ini_slot php_vorn_ini_slots[kVornMirroredIniEntries];

// How many features module start-up reached: only those end. Main thread.
static size_t started_features = 0;

// Keeps the entry's slot current: called with every new value, the
// registration's and the restores at request end included.
static ZEND_INI_MH(php_vorn_ini_mirror) {
    static_cast<void>(entry);
    static_cast<void>(mh_arg2);
    static_cast<void>(mh_arg3);
    static_cast<void>(stage);
    auto *slot = static_cast<php_vorn_ini_slot *>(mh_arg1);
    const char *text = new_value ? ZSTR_VAL(new_value) : "";
    slot->text = text;
    slot->number = php_vorn_ini_parse_long(text);
    slot->changes++;
    return SUCCESS;
}

#define VORN_INI_MIRRORED(name, value, modifiable) \
    PHP_INI_ENTRY1_EX(name, value, modifiable, php_vorn_ini_mirror, VORN_INI_SLOT(name), php_vorn_ini_displayer(name))

PHP_INI_BEGIN()
    VORN_MIRRORED_INI_ENTRIES(VORN_INI_MIRRORED)
    STD_PHP_INI_BOOLEAN("corvatide.enable_error_callback", "1", PHP_INI_ALL, OnUpdateBool, enable_error_callback,
                        zend_vorn_globals, vorn_globals)
    STD_PHP_INI_BOOLEAN("corvatide.report_suppressed_errors", "0", PHP_INI_ALL, OnUpdateBool, report_suppressed_errors,
                        zend_vorn_globals, vorn_globals)
    STD_PHP_INI_BOOLEAN("corvatide.use_error_reporting", "0", PHP_INI_ALL, OnUpdateBool, use_error_reporting,
                        zend_vorn_globals, vorn_globals)
PHP_INI_END()

// Once the engine drops the entries their texts are gone.
static void php_vorn_ini_forget_values(void) {
    for (php_vorn_ini_slot &slot : php_vorn_ini_slots) {
        slot.number = 0;
        slot.text = nullptr;
        slot.changes++;
    }
}

bool php_vorn_sapi_cli = false;

// "corvatide.enable" counts as on for any non-zero low byte.
static bool php_vorn_request_hooks_enabled(void) {
    return (VORN_INI_LONG("corvatide.enable") & 0xff) != 0;
}

static PHP_GINIT_FUNCTION(vorn) {
    // Value-initialisation zeroes every field, the atomics included, but for
    // the start values the features give theirs in php_corvatide.h.
    ::new (static_cast<void *>(vorn_globals)) zend_vorn_globals{};
}

static PHP_MINIT_FUNCTION(corvatide)
{
    php_vorn_sapi_cli = sapi_module.name && std::strcmp(sapi_module.name, "cli") == 0;
    REGISTER_INI_ENTRIES();
    started_features = php_vorn_features_module_start();
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(corvatide)
{
    php_vorn_features_module_end(started_features);
    started_features = 0;
    UNREGISTER_INI_ENTRIES();
    php_vorn_ini_forget_values();
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(corvatide)
{
    static_cast<void>(type);
    static_cast<void>(module_number);
    // php-fpm loads an extension named by a pool (php_admin_value[extension])
    // in the worker and calls its request start-up at once, outside any
    // request: there is no executor, no $_SERVER to arm, nothing to trace.
    if (!EG(active)) return SUCCESS;
    if (php_vorn_preload_request_start() || php_vorn_cli_gate() || !php_vorn_request_hooks_enabled()) return SUCCESS;

    // Every feature reads the request's server variables: the SAPI's, else
    // $_SERVER, which the engine must know how to fill.
    if (!php_vorn_server_cache_reads_sapi() && !php_vorn_server_globals_armed()) {
        VORN_PHP_WARNING(VORN_SOURCE_MODULE, "vorn extension couldn't find _SERVER global");
        return FAILURE;
    }
    bool starts_trace = !VORN_INI_ON("corvatide.use_custom_start_trace");
    if (php_vorn_features_request_start(starts_trace) == FAILURE) return FAILURE;
    // The span measures the script: it starts once every feature has started.
    if (starts_trace) VORN_G(span_start) = vorn_span_start();
    return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(corvatide)
{
    static_cast<void>(type);
    static_cast<void>(module_number);
    // Taken first: no feature's end belongs to the request's span.
    long now = vorn_span_stop();
    if (php_vorn_preload_request_end() || php_vorn_cli_gate() || !php_vorn_request_hooks_enabled()) return SUCCESS;

    if (VORN_G(trace_started) && !VORN_INI_ON("corvatide.use_custom_start_trace")) {
        php_vorn_record_span(static_cast<long>(VORN_G(span_start)), now);
    }
    php_vorn_features_request_end();
    return SUCCESS;
}

static const char *php_vorn_sample_source_name(int source) {
    switch (source) {
        case 1:
            return "local configuration";
        case 2:
            return "compiled in default";
        case 3:
            return "vorn setting";
        case 4:
            return "previous vorn setting";
        case 6:
            return "vorn default";
        default:
            return "unknown";
    }
}

static PHP_MINFO_FUNCTION(corvatide)
{
    php_info_print_table_start();
    // Without the library (CLI not enabled, or start-up refused the settings
    // and warned which) there is no decision to show: asking for one would
    // start the library with compiled-in defaults.
    if (!php_vorn_library_started) {
        php_info_print_table_header(2, "corvatide support",
                                    php_vorn_cli_gate() ? "disabled (CLI)" : "disabled (invalid settings)");
        php_info_print_table_row(2, "version", PHP_CORVATIDE_VERSION);
        php_info_print_table_end();
        DISPLAY_INI_ENTRIES();
        return;
    }
    php_info_print_table_header(2, "corvatide support", "enabled");
    php_info_print_table_row(2, "version", PHP_CORVATIDE_VERSION);
    php_info_print_table_row(2, "libvorn version", vorn_config_get_version_string());

    vorn_decision_request_t request;
    php_vorn_decision_request_defaults(&request, php_vorn_get_service_name());
    vorn_decision_result_t result = {};
    result.version = 2;
    vorn_tracing_decisions(&request, &result);

    char rate[32];
    snprintf(rate, sizeof(rate), "%d", result.sample_rate);
    php_info_print_table_row(2, "sample rate", rate);
    php_info_print_table_row(2, "sample source", php_vorn_sample_source_name(result.sample_source));
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

// The extensions whose calls the extension wraps start before it, when they
// are loaded: their functions and classes exist when wrapping replaces the
// handlers (wrap/wrap_table.h).
static const zend_module_dep php_vorn_module_deps[] = {ZEND_MOD_OPTIONAL("mysqli") ZEND_MOD_OPTIONAL(
    "pdo") ZEND_MOD_OPTIONAL("curl") ZEND_MOD_OPTIONAL("memcached") ZEND_MOD_OPTIONAL("redis") ZEND_MOD_END};

zend_module_entry corvatide_module_entry = {
    STANDARD_MODULE_HEADER_EX,
    nullptr, /* no INI entries of the module record: registered at start-up */
    php_vorn_module_deps,
    PHP_CORVATIDE_EXTNAME,
    ext_functions, /* the userland API (api/), from corvatide.stub.php */
    PHP_MINIT(corvatide),
    PHP_MSHUTDOWN(corvatide),
    PHP_RINIT(corvatide),
    PHP_RSHUTDOWN(corvatide),
    PHP_MINFO(corvatide),
    PHP_CORVATIDE_VERSION,
    PHP_MODULE_GLOBALS(vorn),
    PHP_GINIT(vorn),
    nullptr, /* no globals destructor */
    nullptr, /* no post-deactivate hook */
    STANDARD_MODULE_PROPERTIES_EX,
};

ZEND_GET_MODULE(corvatide)
