// Start-up options: each INI value is written first and a CORVATIDE_*
// variable that passes its test replaces it.
#define VORN_LOG_UNIT "vorn"

#include "module/init_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "php_corvatide.h"
#include "vorn/debug.h"

namespace {

void env_text(const char *name, const char **field) {
    const char *value = std::getenv(name);
    if (value) *field = value;
}

// A number of the start-up options: its INI entry (none for some), its
// environment variable and the values that make sense. A value outside
// them, or that is no number at all, is reported and not used: silently
// read as 0 (or cut to 32 bits) it turned sampling or event delivery off,
// or logging all the way up.
struct NumberOption {
    const char *ini;
    const char *env;
    int vorn_init_options_t::*field;
    int min;
    int max;
};

constexpr NumberOption kNumberOptions[] = {
    {nullptr, "CORVATIDE_BUFSIZE", &vorn_init_options_t::bufsize, 1, INT_MAX},
    {"corvatide.debug_level", "CORVATIDE_DEBUG_LEVEL", &vorn_init_options_t::debug_level, -1, VORN_DEBUG_HIGH},
    {nullptr, "CORVATIDE_HISTOGRAM_PRECISION", &vorn_init_options_t::histogram_precision, 1, 5},
    {"corvatide.max_transactions", "CORVATIDE_MAX_TRANSACTIONS", &vorn_init_options_t::max_transactions, 0, INT_MAX},
    {"corvatide.max_flush_wait_time", "CORVATIDE_FLUSH_MAX_WAIT_TIME", &vorn_init_options_t::max_flush_wait_time, 0,
     INT_MAX},
    {"corvatide.events_flush_interval", "CORVATIDE_EVENTS_FLUSH_INTERVAL", &vorn_init_options_t::events_flush_interval,
     0, INT_MAX},
    // 0 would never fill a batch: nothing would be posted.
    {"corvatide.events_flush_batchsize", "CORVATIDE_EVENTS_FLUSH_BATCH_SIZE",
     &vorn_init_options_t::events_flush_batchsize, 1, INT_MAX},
    {nullptr, "CORVATIDE_TOKEN_BUCKET_CAPACITY", &vorn_init_options_t::token_bucket_capacity, 0, INT_MAX},
    {nullptr, "CORVATIDE_TOKEN_BUCKET_RATE", &vorn_init_options_t::token_bucket_rate, 0, INT_MAX},
    {nullptr, "CORVATIDE_REPORTER_FILE_SINGLE", &vorn_init_options_t::reporter_file_single, 0, 1},
    {"corvatide.ec2_metadata_timeout", "CORVATIDE_EC2_METADATA_TIMEOUT", &vorn_init_options_t::ec2_metadata_timeout, 0,
     3000},
};

int ini_index(const char *name) {
    for (int at = 0; at < kVornMirroredIniEntries; at++)
        if (std::strcmp(php_vorn_ini_names[at], name) == 0) return at;
    return -1;
}

// The INI value when it is a number in range; else its default, after a
// warning. Then the environment variable, when set and a number in range.
void apply_number(const NumberOption &option, vorn_init_options_t *options) {
    zend_long value;
    if (option.ini) {
        int at = ini_index(option.ini);
        const char *text = php_vorn_ini_slot_text(&php_vorn_ini_slots[at]);
        if (!php_vorn_parse_number(text, option.min, option.max, &value)) {
            php_vorn_parse_number(php_vorn_ini_defaults[at], option.min, option.max, &value);
            VORN_PHP_WARNING(VORN_SOURCE_MODULE, "%s ini setting '%.64s' is not a number from %d to %d - using %d",
                             option.ini, text, option.min, option.max, static_cast<int>(value));
        }
        options->*option.field = static_cast<int>(value);
    }
    // Environment numbers are digits alone: "-1" or " 5" have never counted.
    const char *env = std::getenv(option.env);
    if (!env) return;
    if (std::isdigit(static_cast<unsigned char>(env[0])) &&
        php_vorn_parse_number(env, option.min, option.max, &value)) {
        options->*option.field = static_cast<int>(value);
    } else {
        VORN_PHP_WARNING(VORN_SOURCE_MODULE, "%s '%.64s' is not a number from %d to %d - ignored", option.env, env,
                         option.min, option.max);
    }
}

// Copies `key` into the buffer, normalises its service name and returns a
// process-heap copy of the name after the first ':' (null without one).
char *load_service_key(char *buffer, size_t size, const char *key) {
    std::memset(buffer, 0, size);
    std::strncpy(buffer, key, size - 1);
    int length = 0;
    vorn_validate_transform_service_name(buffer, &length);
    const char *colon = std::strchr(buffer, ':');
    return colon ? strdup(colon + 1) : nullptr;
}

void replace_process_text(char *&field, char *value) {
    std::free(field);
    field = value;
}

// The service name the request's key gives the request (empty for none),
// kept while the key's INI entry keeps its value: it rarely changes between
// requests. Forgotten when the start-up names it was compared with change.
struct RequestServiceName {
    std::string name;
    unsigned key_changes = 0;
    bool known = false;
};
RequestServiceName last_request_service_name;

}  // namespace

bool php_vorn_parse_number(const char *text, zend_long min, zend_long max, zend_long *value) {
    // Digits with an optional sign, nothing around them (the engine's own
    // reading stops at the first other character and wraps on overflow).
    const char *at = text;
    if (*at == '-' || *at == '+') at++;
    if (!std::isdigit(static_cast<unsigned char>(*at))) return false;
    errno = 0;
    char *end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || parsed < min || parsed > max) return false;
    *value = static_cast<zend_long>(parsed);
    return true;
}

void vorn_set_init_options(char *buffer, size_t size, vorn_init_options_t *options) {
    last_request_service_name.known = false;
    std::memset(buffer, 0, size);
    options->version = VORN_INIT_OPTIONS_VERSION;
    vorn_init_options_set_defaults(options);

    const char *ini_key = VORN_INI_STRING("corvatide.service_key");
    if (ini_key[0]) {
        replace_process_text(VORN_G(ini_service_name), load_service_key(buffer, size, ini_key));
        options->service_key = buffer;
    }
    if (const char *env_key = std::getenv("CORVATIDE_SERVICE_KEY")) {
        replace_process_text(VORN_G(env_service_name), load_service_key(buffer, size, env_key));
        options->service_key = buffer;
    }

    env_text("CORVATIDE_REPORTER", &options->reporter);
    env_text("CORVATIDE_COLLECTOR", &options->collector);
    const char *alias = VORN_INI_STRING("corvatide.hostname_alias");
    options->hostname_alias = alias[0] ? alias : nullptr;
    env_text("CORVATIDE_HOSTNAME_ALIAS", &options->hostname_alias);
    env_text("CORVATIDE_TRUSTEDPATH", &options->trustedpath);
    env_text("CORVATIDE_LOGNAME", &options->logname);
    if (const char *metrics = std::getenv("CORVATIDE_TRACE_METRICS")) {
        if (std::strcmp(metrics, "true") == 0) options->trace_metrics = 1;
        if (std::strcmp(metrics, "false") == 0) options->trace_metrics = 0;
    }
    for (const NumberOption &option : kNumberOptions) apply_number(option, options);
}

const char *php_vorn_get_service_name(void) {
    if (VORN_G(request_service_name)) return VORN_G(request_service_name);
    if (VORN_G(env_service_name)) return VORN_G(env_service_name);
    if (VORN_G(ini_service_name)) return VORN_G(ini_service_name);
    return "default";
}

namespace {

// The name of a per-request key when it names another service than the
// start-up keys did, else the empty text.
std::string request_service_name_of(const char *key) {
    const char *colon = std::strchr(key, ':');
    if (!colon || !colon[1]) return std::string();
    // Compared after normalising, as the start-up names were: the same key
    // written differently is still the same service.
    std::string copy = key;
    int length = 0;
    vorn_validate_transform_service_name(&copy[0], &length);
    const char *name = std::strchr(copy.c_str(), ':') + 1;
    const char *ini_name = VORN_G(ini_service_name);
    const char *env_name = VORN_G(env_service_name);
    bool differs = (!ini_name || std::strcmp(name, ini_name) != 0) && (!env_name || std::strcmp(name, env_name) != 0);
    return differs ? std::string(name) : std::string();
}

}  // namespace

void php_vorn_set_request_service_name(void) {
    const php_vorn_ini_slot *key = VORN_INI_SLOT("corvatide.service_key");
    RequestServiceName &last = last_request_service_name;
    if (!last.known || last.key_changes != key->changes) {
        last.name = request_service_name_of(php_vorn_ini_slot_text(key));
        last.key_changes = key->changes;
        last.known = true;
    }
    if (!last.name.empty()) VORN_G(request_service_name) = estrndup(last.name.data(), last.name.size());
}

void php_vorn_release_service_names(void) {
    last_request_service_name.known = false;
    replace_process_text(VORN_G(env_service_name), nullptr);
    replace_process_text(VORN_G(ini_service_name), nullptr);
}

void php_vorn_log_init_options(const vorn_init_options_t *options) {
    // The service key's token is a secret: only the service name is logged.
    const char *key = options->service_key;
    const char *colon = key ? std::strchr(key, ':') : nullptr;
    auto text = [](const char *value) { return value ? value : "(none)"; };
    VORN_LOG(VORN_MODULE_PHP, VORN_DEBUG_LOW,
             "Init options: service '%s', reporter '%s', collector '%s', hostname alias '%s', trusted path '%s', "
             "log name '%s', debug level %d, bufsize %d, trace metrics %d, histogram precision %d, "
             "max transactions %d, max flush wait time %d, events flush interval %d, events flush batch size %d, "
             "token bucket capacity %d, token bucket rate %d, file single %d, ec2 metadata timeout %d",
             colon ? colon + 1 : "(none)", text(options->reporter), text(options->collector),
             text(options->hostname_alias), text(options->trustedpath), text(options->logname), options->debug_level,
             options->bufsize, options->trace_metrics, options->histogram_precision, options->max_transactions,
             options->max_flush_wait_time, options->events_flush_interval, options->events_flush_batchsize,
             options->token_bucket_capacity, options->token_bucket_rate, options->reporter_file_single,
             options->ec2_metadata_timeout);
}
