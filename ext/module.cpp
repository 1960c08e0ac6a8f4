// The module as the engine sees it: entry, INI table, globals and the
// module and request hooks.
#define VORN_LOG_UNIT "vorn"

#include "php_corvatide.h"

#include <cstring>
#include <new>

#include "SAPI.h"
#include "ext/standard/info.h"

#include "corvatide_arginfo.h"
#include "filtering.h"
#include "init_options.h"
#include "request.h"
#include "server_cache.h"
#include "startup_status.h"
#include "vorn/debug.h"
#include "vorn/decisions.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"
#include "vorn/span.h"
#include "vorn/timing.h"
#include "vorn/version.h"

ZEND_DECLARE_MODULE_GLOBALS(vorn)

namespace {

// Size of the stack buffer handed to vorn_set_init_options together with the options; both are
// used only within module start-up.
constexpr size_t kServiceKeyBufferSize = 328;
constexpr unsigned int kCliReadyWaitMs = 2000;
constexpr int kMinProfilingIntervalUs = 20000;

}  // namespace

// One slot per mirrored INI entry, kept current by php_vorn_ini_mirror through the slot pointer
// that VORN_INI_SLOT passes as the handler's first argument.
php_vorn_ini_slot php_vorn_ini_slots[kVornMirroredIniEntries];

// Keeps the entry's slot current: called with every new value, the
// registration's and the restores at request end included.
static ZEND_INI_MH(php_vorn_ini_mirror) {
    static_cast<void>(entry);
    static_cast<void>(mh_arg2);
    static_cast<void>(mh_arg3);
    static_cast<void>(stage);
    auto *slot = static_cast<php_vorn_ini_slot *>(mh_arg1);
    // A missing value reads as empty text. The slot keeps a pointer into the engine's string, not
    // a copy, so the texts must be forgotten once the entries are unregistered.
    const char *text = new_value ? ZSTR_VAL(new_value) : "";
    slot->text = text;
    // The number is parsed once per update, so readers of the slot take it without parsing again.
    slot->number = php_vorn_ini_parse_long(text);
    // Every update bumps the count, the forgetting at shutdown included, so a repeated text still
    // shows up as a new value.
    slot->changes++;
    return SUCCESS;
}

// Each mirrored entry is a plain INI entry whose handler writes its slot. The three STD_ booleans
// below are instead written by the engine straight into the globals.
#define VORN_INI_MIRRORED(name, value, modifiable) \
    PHP_INI_ENTRY1(name, value, modifiable, php_vorn_ini_mirror, VORN_INI_SLOT(name))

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
    // Runs after UNREGISTER_INI_ENTRIES on both shutdown paths: numbers go to zero and texts to
    // null, so no slot points into freed strings.
    for (php_vorn_ini_slot &slot : php_vorn_ini_slots) {
        slot.number = 0;
        slot.text = nullptr;
        slot.changes++;
    }
}

bool php_vorn_sapi_is_cli(void) {
    // A null sapi_module.name is not CLI; only the exact name "cli" counts.
    return sapi_module.name && std::strcmp(sapi_module.name, "cli") == 0;
}

// True means stop: a CLI process whose "corvatide.enable_cli" has a zero low byte. For example 256
// & 0xff is 0 and gates, while 1 lets start-up through.
bool php_vorn_cli_gate(void) {
    // "corvatide.enable_cli" counts as on for any non-zero low byte.
    return php_vorn_sapi_is_cli() && (VORN_INI_LONG("corvatide.enable_cli") & 0xff) == 0;
}

// "corvatide.enable" counts as on for any non-zero low byte.
static bool php_vorn_request_hooks_enabled(void) {
    return (VORN_INI_LONG("corvatide.enable") & 0xff) != 0;
}

static PHP_GINIT_FUNCTION(vorn) {
    // Value-initialisation zeroes every field, the atomics included.
    ::new (static_cast<void *>(vorn_globals)) zend_vorn_globals{};
    // Defaults for the fields; the three booleans match their INI defaults, and RINIT sets
    // sanitize_sql again for each traced request.
    vorn_globals->sanitize_sql = 1;
    vorn_globals->enable_error_callback = 1;
    vorn_globals->report_suppressed_errors = 0;
    vorn_globals->use_error_reporting = 0;
}

static void php_vorn_wait_for_reporter(void) {
    // A positive setting goes to vorn_is_ready as it is. A setting of 0 waits kCliReadyWaitMs, but
    // only under CLI. A negative setting does not wait.
    zend_long wait = VORN_INI_LONG("corvatide.max_ready_wait_time");
    if (wait > 0) {
        vorn_is_ready(static_cast<unsigned int>(wait));
    } else if (wait == 0 && php_vorn_sapi_is_cli()) {
        vorn_is_ready(kCliReadyWaitMs);
    }
}

static void php_vorn_apply_trigger_tracing(void) {
    // Only the exact texts "enabled" and "disabled" change trigger tracing. An unset value leaves
    // the library as it is, and any other text only warns.
    const char *trigger = VORN_INI_STRING("corvatide.trigger_tracing");
    if (!trigger[0]) return;
    if (std::strcmp(trigger, "enabled") == 0) {
        vorn_settings_trigger_set(1);
    } else if (std::strcmp(trigger, "disabled") == 0) {
        vorn_settings_trigger_set(0);
    } else {
        VORN_PHP_WARNING(VORN_SOURCE_MODULE, "corvatide.trigger_tracing ini setting must be 'enabled' or 'disabled'");
    }
}

static PHP_MINIT_FUNCTION(corvatide)
{
    // INI entries are registered first because the gates below read their values.
    REGISTER_INI_ENTRIES();
    // The server cache starts before the gates, so it is up even when start-up returns early
    // below.
    php_vorn_server_cache_startup();
    if (php_vorn_cli_gate()) return SUCCESS;
    // An invalid configuration also returns SUCCESS: the module loads and the library stays
    // uninitialised.
    if (php_vorn_config_valid() != 0) return SUCCESS;

    char service_key[kServiceKeyBufferSize];
    vorn_init_options_t options;
    vorn_set_init_options(service_key, sizeof(service_key), &options);
    int rc = vorn_init(&options);
    // The options are logged whatever vorn_init returned.
    php_vorn_log_init_options(&options);
    if (rc == VORN_INIT_OK) {
        php_vorn_wait_for_reporter();
        php_vorn_send_init_event();
    } else {
        // Without a reporter nothing could become ready or carry the status
        // event; requests still run their hooks and stay untraced.
        VORN_LOG(VORN_MODULE_PHP, VORN_DEBUG_ERROR, "Library initialisation failed (%d): requests are not traced", rc);
    }

    // Trigger tracing is applied even after a failed vorn_init, but not when a gate returned
    // early.
    php_vorn_apply_trigger_tracing();
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(corvatide)
{
    // Same gates as MINIT. When start-up stopped there, only the INI entries were registered, so
    // only they are undone.
    if (php_vorn_cli_gate() || php_vorn_config_valid() != 0) {
        UNREGISTER_INI_ENTRIES();
        php_vorn_ini_forget_values();
        return SUCCESS;
    }
    php_vorn_release_service_names();
    UNREGISTER_INI_ENTRIES();
    php_vorn_ini_forget_values();
    php_vorn_transaction_settings_destroy();
    return SUCCESS;
}

// The profiler's interval for this request in microseconds: the reporter's
// value, else the INI setting; 0 switches profiling off for the request.
static int php_vorn_request_profiling_interval(void) {
    // A reporter value of -1 falls back to the INI setting. Values are milliseconds and the result
    // is microseconds: 50 gives 50000; anything under 20, negatives included, gives the 20000
    // floor; anything over 2147483 clamps to 2147483000.
    zend_long interval = vorn_get_profiling_interval();
    if (interval == -1) interval = VORN_INI_LONG("corvatide.profiling_interval");
    if (interval == 0) return 0;
    if (interval < kMinProfilingIntervalUs / 1000) return kMinProfilingIntervalUs;
    // An absurd setting must not overflow the microseconds.
    if (interval > INT32_MAX / 1000) return INT32_MAX / 1000 * 1000;
    return static_cast<int>(interval * 1000);
}

static PHP_RINIT_FUNCTION(corvatide)
{
    static_cast<void>(type);
    static_cast<void>(module_number);
    // Under the CLI gate, or when "corvatide.enable" has a zero low byte, the request is left
    // alone; RSHUTDOWN applies the same check.
    if (php_vorn_cli_gate() || !php_vorn_request_hooks_enabled()) return SUCCESS;

    VORN_G(do_metrics) = 0;
    // Returning FAILURE fails request start-up when neither source of the server variables is
    // available.
    if (!php_vorn_server_cache_reads_sapi() && !php_vorn_server_globals_armed()) {
        VORN_PHP_WARNING(VORN_SOURCE_MODULE, "vorn extension couldn't find _SERVER global");
        return FAILURE;
    }
    php_vorn_cache_server_globals();
    php_vorn_set_request_service_name();

    // With a custom start trace, trace_started stays 0 (GINIT and RSHUTDOWN clear it), so
    // RSHUTDOWN records no span and the fields below keep their old values.
    if (VORN_INI_ON("corvatide.use_custom_start_trace")) return SUCCESS;

    VORN_G(trace_started) = 1;
    if (VORN_G(redis_batch_open)) VORN_G(redis_batch_open) = 0;
    // Only the low byte counts, as with the gates.
    VORN_G(sanitize_sql) = VORN_INI_LONG("corvatide.enable_sanitize_sql") & 0xff;
    VORN_G(triggered_trace) = 0;
    VORN_G(pd_keys) = nullptr;
    VORN_G(profiling) = VORN_INI_LONG("corvatide.enable_profiling") & 0xff;
    // Only profiling value 1 reads an interval, and an interval of 0 switches profiling off for
    // this request.
    if (VORN_G(profiling) == 1) {
        VORN_G(profiling_interval) = php_vorn_request_profiling_interval();
        if (VORN_G(profiling_interval) == 0) VORN_G(profiling) = 0;
    }

    int sample_rate = 0;
    int sample_source = 0;
    php_vorn_start_trace("PHP", nullptr, &sample_rate, &sample_source, nullptr, 0, 0);

    VORN_G(transaction_name)[0] = '\0';
    VORN_G(custom_transaction_name)[0] = '\0';
    // The Laravel fields are reset per traced request; a state of -1 leaves detection pending for
    // the request's first calls.
    VORN_G(laravel_enabled) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.enable_laravel_tracing"));
    VORN_G(laravel_state) = -1;
    VORN_G(laravel_checks) = 0;
    VORN_G(laravel_backtrace) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.laravel_enable_backtrace"));
    // The span start is taken last, after the trace has started; RSHUTDOWN records it against its
    // stop time.
    VORN_G(span_start) = vorn_span_start();
    return SUCCESS;
}

// Takes the pointer by reference so it is nulled too, and a later request never frees it a second
// time.
static void php_vorn_release_request_text(char *&text) {
    if (text) efree(text);
    text = nullptr;
}

static PHP_RSHUTDOWN_FUNCTION(corvatide)
{
    static_cast<void>(type);
    static_cast<void>(module_number);
    // The stop time is taken before the gate and all cleanup, so that work falls outside the
    // recorded span.
    long now = vorn_span_stop();
    if (php_vorn_cli_gate() || !php_vorn_request_hooks_enabled()) return SUCCESS;

    if (VORN_G(trace_started) && !VORN_INI_ON("corvatide.use_custom_start_trace")) {
        php_vorn_record_span(static_cast<long>(VORN_G(span_start)), now);
    }
    VORN_G(trace_started) = 0;
    // The trace ends before the request texts, the server cache and custom_kvs it may read are
    // released below.
    php_vorn_end_trace(nullptr, 0, 0);

    php_vorn_release_request_text(VORN_G(pending_xtrace));
    php_vorn_release_request_text(VORN_G(pd_keys));
    php_vorn_release_request_text(VORN_G(request_service_name));
    php_vorn_release_server_cache();
    if (VORN_G(custom_kvs)) {
        zend_array_destroy(VORN_G(custom_kvs));
        VORN_G(custom_kvs) = nullptr;
    }
    return SUCCESS;
}

static const char *php_vorn_sample_source_name(int source) {
    // Source codes without a case, 5 among them, show as "unknown".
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
    if (php_vorn_cli_gate()) {
        php_info_print_table_header(2, "corvatide support", "disabled (CLI)");
        php_info_print_table_row(2, "version", PHP_CORVATIDE_VERSION);
        php_info_print_table_end();
        DISPLAY_INI_ENTRIES();
        return;
    }
    php_info_print_table_header(2, "corvatide support", "enabled");
    php_info_print_table_row(2, "version", PHP_CORVATIDE_VERSION);
    php_info_print_table_row(2, "libvorn version", vorn_config_get_version_string());

    // Asks for a regular request with no custom rate or modes (-1 each), showing the rate and
    // source the service would get now; version 2 is set on both structures.
    vorn_decision_request_t request = {};
    request.version = 2;
    request.service_name = php_vorn_get_service_name();
    request.custom_sample_rate = -1;
    request.custom_tracing_mode = -1;
    request.custom_trigger_mode = -1;
    request.request_type = VORN_REQUEST_TYPE_REGULAR;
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

// The entry exposes no PHP functions and has no globals destructor: it gives the engine the hooks
// above, the globals and their GINIT.
zend_module_entry corvatide_module_entry = {
    STANDARD_MODULE_HEADER,
    PHP_CORVATIDE_EXTNAME,
    nullptr, /* functions */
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
