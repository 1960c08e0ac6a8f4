// Transaction filtering: the INI tracing mode, overridden per URL by the
// rules of the transaction settings file.
#define VORN_LOG_UNIT "api"

#include "request/filtering.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/init_options.h"
#include "php_corvatide.h"
#include "request/server_cache.h"
#include "vorn/debug.h"
#include "vorn/regex.h"
#include "vorn/safe_file.h"
#include "vorn/settings.h"
#include "zend/sandbox.h"

namespace {

constexpr int kMaxSampleRate = 1000000;

struct RegexDeleter {
    void operator()(vorn_regex_expression_t *expression) const { vorn_regex_delete_expression(expression); }
};

// One section of a settings file.
struct Rule {
    std::optional<std::string> type;
    std::optional<std::string> extensions;
    std::optional<std::string> tracing;
    std::unique_ptr<vorn_regex_expression_t, RegexDeleter> regexp;  // null when absent or not compiling
};

using RuleList = std::vector<Rule>;

// Settings files parsed by this process, by path. Process-wide but touched
// only by the request thread (non-thread-safe engine); a changed file needs a
// process restart.
std::unordered_map<std::string, RuleList> transaction_settings;

std::optional<std::string> string_entry(HashTable *section, const char *key) {
    zval *value = zend_hash_str_find(section, key, std::strlen(key));
    if (!value || Z_TYPE_P(value) != IS_STRING) return std::nullopt;
    return std::string(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

Rule build_rule(zval *entry) {
    Rule rule;
    if (Z_TYPE_P(entry) != IS_ARRAY) return rule;
    HashTable *section = Z_ARRVAL_P(entry);
    rule.type = string_entry(section, "type");
    rule.extensions = string_entry(section, "extensions");
    rule.tracing = string_entry(section, "tracing");
    if (auto pattern = string_entry(section, "regexp")) rule.regexp.reset(vorn_regex_new_expression(pattern->c_str()));
    return rule;
}

// parse_ini_file(path, true) through the engine, so that the file is read
// exactly as PHP reads INI files. Runs in the sandbox: zvals only.
struct SettingsFileRead {
    const char *path;
    zval result;
};

void read_settings_file(void *data) {
    auto *read = static_cast<SettingsFileRead *>(data);
    zval function;
    zval args[2];
    ZVAL_STRING(&function, "parse_ini_file");
    ZVAL_STRING(&args[0], read->path);
    ZVAL_TRUE(&args[1]);
    call_user_function(CG(function_table), nullptr, &function, &read->result, 2, args);
    zval_ptr_dtor(&args[0]);
    zval_ptr_dtor(&function);
}

// A rule that can never match: no pattern or extension list, or not a URL
// rule. Dropped when the file is read, so that a long file of them costs
// neither memory nor time per request; the order of the others is kept.
bool takes_part(const Rule &rule) {
    return (rule.regexp || rule.extensions) && rule.type && *rule.type == "url";
}

// Whether parsing a file of `size` bytes fits in what the request may still
// allocate. Parsing builds a PHP array of the whole file: one short section
// per line costs about 40 bytes per byte of file.
bool parse_fits_memory_limit(size_t size) {
    constexpr size_t kParseBytesPerFileByte = 64;
    zend_long limit = PG(memory_limit);
    if (limit <= 0) return true;
    size_t used = zend_memory_usage(false);
    size_t limit_bytes = static_cast<size_t>(limit);
    return used < limit_bytes && (limit_bytes - used) / kParseBytesPerFileByte > size;
}

// The rules of the configured file, parsing it on first use; null (after a
// warning) when the file does not exist, which is checked again next time.
// A file that another local user could have written, or that is no regular
// file (a FIFO would block the request), too large or too large to parse
// within the memory limit, is refused with one warning and counts as a file
// without rules for the life of the process, like one that does not parse.
// No C++ object lives across the sandboxed read (zend/sandbox.h): the rules
// are built once it has returned.
const RuleList *settings_rules(const char *path) {
    auto found = transaction_settings.find(path);
    if (found != transaction_settings.end()) return &found->second;
    char resolved[PATH_MAX];
    char reason[VORN_SAFE_FILE_REASON_SIZE];
    int fd = -1;
    int safe = vorn_safe_file_open_read(path, kVornSettingsFileMaxSize, &fd, resolved, sizeof(resolved), reason,
                                        sizeof(reason));
    if (safe == VORN_SAFE_FILE_MISSING) {
        zend_error(E_WARNING, "File '%s' not found. Check your configuration 'corvatide.transaction_settings_file'",
                   path);
        return nullptr;
    }
    struct stat st = {};
    if (fd >= 0) {
        fstat(fd, &st);
        close(fd);
    }
    if (safe == VORN_SAFE_FILE_OK && !parse_fits_memory_limit(static_cast<size_t>(st.st_size))) {
        snprintf(reason, sizeof(reason), "parsing its %lld bytes could exceed memory_limit",
                 static_cast<long long>(st.st_size));
        safe = VORN_SAFE_FILE_TOO_LARGE;
    }
    // disable_functions removes parse_ini_file() from the function table:
    // calling it would throw, and an exception at request start-up, with no
    // script running to catch it, is a fatal error that fails every request.
    if (safe == VORN_SAFE_FILE_OK && !zend_hash_str_exists(CG(function_table), ZEND_STRL("parse_ini_file"))) {
        snprintf(reason, sizeof(reason), "parse_ini_file() is disabled");
        safe = VORN_SAFE_FILE_REFUSED;
    }
    if (safe != VORN_SAFE_FILE_OK) {
        zend_error(E_WARNING,
                   "Transaction settings file '%s' not used: %s. Check your configuration "
                   "'corvatide.transaction_settings_file'",
                   path, reason);
        if (safe == VORN_SAFE_FILE_FAILED) return nullptr;  // may be passing: tried again next time
        return &transaction_settings.emplace(path, RuleList()).first->second;
    }

    // The resolved path: the file that was checked, not whatever a link
    // names by now.
    SettingsFileRead read = {resolved, {}};
    ZVAL_UNDEF(&read.result);
    php_vorn_sandbox_call(read_settings_file, &read);

    RuleList rules;
    if (Z_TYPE(read.result) == IS_ARRAY) {
        zval *entry;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL(read.result), entry) {
            Rule rule = build_rule(entry);
            if (takes_part(rule)) rules.push_back(std::move(rule));
        }
        ZEND_HASH_FOREACH_END();
    }
    zval_ptr_dtor(&read.result);
    return &transaction_settings.emplace(path, std::move(rules)).first->second;
}

bool extension_matches(const std::string &url, const std::string &extensions) {
    size_t dot = url.rfind('.');
    if (dot == std::string::npos) return false;
    const char *suffix = url.c_str() + dot + 1;
    size_t start = 0;
    while (start <= extensions.size()) {
        size_t end = extensions.find(' ', start);
        if (end == std::string::npos) end = extensions.size();
        if (end > start && extensions.compare(start, end - start, suffix) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Protocol, domain and request URI; false when the request has no URI.
bool request_url(std::string *url) {
    const char *uri = php_vorn_server_value(VORN_SERVER_REQUEST_URI);
    if (!uri) return false;
    const char *protocol = php_vorn_server_protocol();
    char domain[VORN_DOMAIN_SIZE];
    vorn_php_get_domain(domain);
    *url = std::string(protocol ? protocol : "") + domain + uri;
    return true;
}

int filter_result(int mode, int allowed) {
    int result = mode == VORN_TRACING_MODE_ENABLED ? 1 : mode == VORN_TRACING_MODE_DISABLED ? 0 : allowed;
    VORN_LOG(VORN_MODULE_PHP, VORN_DEBUG_HIGH, "Transaction filtering: mode %d, result %d", mode, result);
    return result;
}

int tracing_mode_of(const char *tracing) {
    if (!tracing[0]) return VORN_TRACING_MODE_UNSET;
    if (std::strcmp(tracing, "enabled") == 0 || std::strcmp(tracing, "always") == 0) return VORN_TRACING_MODE_ENABLED;
    if (std::strcmp(tracing, "disabled") == 0 || std::strcmp(tracing, "never") == 0) return VORN_TRACING_MODE_DISABLED;
    return VORN_TRACING_MODE_INVALID;
}

}  // namespace

int php_vorn_tracing_mode(void) {
    // Read with every request, set once in php.ini: the mode of the text is
    // kept until the entry takes another value. Request thread only.
    static unsigned read_changes = 0;
    static int read_mode = VORN_TRACING_MODE_UNSET;
    static bool read = false;
    const php_vorn_ini_slot *slot = VORN_INI_SLOT("corvatide.tracing");
    if (read && read_changes == slot->changes) return read_mode;
    read_mode = tracing_mode_of(php_vorn_ini_slot_text(slot));
    read_changes = slot->changes;
    read = true;
    return read_mode;
}

int php_vorn_config_valid(void) {
    if (php_vorn_tracing_mode() != VORN_TRACING_MODE_INVALID) return 0;
    VORN_PHP_WARNING(VORN_SOURCE_API, "corvatide.tracing ini setting must be 'enabled' or 'disabled'");
    return -1;
}

int php_vorn_transaction_filtering(int *mode) {
    *mode = php_vorn_tracing_mode();
    int allowed = *mode == VORN_TRACING_MODE_DISABLED ? 0 : 1;
    const char *path = VORN_INI_STRING("corvatide.transaction_settings_file");
    if (!path[0]) return filter_result(*mode, allowed);
    const RuleList *rules = settings_rules(path);
    if (!rules) return filter_result(*mode, allowed);

    // Not before the rules are read: reading them may bail out, past any
    // destructor (zend/sandbox.h).
    std::string url;
    for (const Rule &rule : *rules) {
        if (!request_url(&url)) continue;
        bool match = rule.regexp ? vorn_regex_match(url.c_str(), rule.regexp.get()) == 1
                                 : extension_matches(url, *rule.extensions);
        if (!match) continue;

        const std::string tracing = rule.tracing.value_or("");
        if (tracing == "disabled") {
            if (*mode == VORN_TRACING_MODE_ENABLED) *mode = VORN_TRACING_MODE_DISABLED;
            VORN_LOG(VORN_MODULE_PHP, VORN_DEBUG_HIGH, "Transaction filtering: '%s' disabled, mode %d", url.c_str(),
                     *mode);
            return 0;
        }
        if (tracing == "enabled") {
            if (*mode == VORN_TRACING_MODE_DISABLED) *mode = VORN_TRACING_MODE_ENABLED;
            VORN_LOG(VORN_MODULE_PHP, VORN_DEBUG_HIGH, "Transaction filtering: '%s' enabled, mode %d", url.c_str(),
                     *mode);
            return 1;
        }
        zend_error(E_WARNING, "Unknown tracing mode '%s' in file '%s'", tracing.c_str(), path);
        break;
    }
    return filter_result(*mode, allowed);
}

int setup_vorn_configuration(void) {
    int mode = VORN_TRACING_MODE_UNSET;
    int filter = php_vorn_transaction_filtering(&mode);
    if (mode != VORN_TRACING_MODE_UNSET && mode != VORN_TRACING_MODE_DISABLED && mode != VORN_TRACING_MODE_ENABLED) {
        VORN_PHP_WARNING(VORN_SOURCE_API, "corvatide.tracing ini setting must be 'enabled' or 'disabled'");
        mode = VORN_TRACING_MODE_DISABLED;
    }
    vorn_settings_mode_set(mode);

    // Text that is no number used to read as rate 0: sampling silently off.
    const char *rate = VORN_INI_STRING("corvatide.sample_rate");
    if (rate[0]) {
        zend_long value;
        if (php_vorn_parse_number(rate, 0, kMaxSampleRate, &value)) {
            vorn_settings_rate_set(static_cast<int>(value));
        } else {
            VORN_PHP_WARNING(VORN_SOURCE_API, "corvatide.sample_rate ini setting must be between 0 and %d, not '%.64s'",
                             kMaxSampleRate, rate);
        }
    }
    return filter;
}

void php_vorn_transaction_settings_destroy(void) {
    transaction_settings.clear();
}
