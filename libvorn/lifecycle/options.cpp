// Fills, copies and frees init-option records, and rewrites a service key in place. A copy owns
// strdup'd versions of its six text fields; _vorn_init_options_free releases those fields and the
// record itself with std::free, so it should only get records made by
// _vorn_init_make_copy_of_options.
#define VORN_LOG_UNIT "vorn"
#include "vorn/options.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vorn/debug.h"

int vorn_init_options_set_defaults(vorn_init_options_t *options) {
    // A null record or a version of 6 or less is refused with 1 and left untouched; success
    // returns 0.
    if (!options || options->version <= 6) return 1;
    // The version is saved before the record is value-initialised and restored after, so every
    // field not set below ends up zero or null.
    int version = options->version;
    *options = vorn_init_options_t{};
    options->version = version;
    options->debug_level = -2;
    options->max_transactions = -1;
    options->max_flush_wait_time = -1;
    options->events_flush_interval = -1;
    options->events_flush_batchsize = -1;
    options->bufsize = -1;
    options->trace_metrics = 1;
    options->histogram_precision = -1;
    options->token_bucket_capacity = -1;
    options->token_bucket_rate = -1;
    options->reporter_file_single = 0;
    options->ec2_metadata_timeout = -1;
    return 0;
}

static const char *copy_text(const char *text) {
    return text ? strdup(text) : nullptr;
}

vorn_init_options_t *_vorn_init_make_copy_of_options(const vorn_init_options_t *options) {
    if (!options) return nullptr;
    auto *copy = static_cast<vorn_init_options_t *>(std::malloc(sizeof(vorn_init_options_t)));
    if (!copy) return nullptr;
    *copy = *options;
    // The whole-struct copy above still points at the caller's strings; each text field now gets
    // its own duplicate.
    copy->hostname_alias = copy_text(options->hostname_alias);
    copy->logname = copy_text(options->logname);
    copy->reporter = copy_text(options->reporter);
    copy->collector = copy_text(options->collector);
    // A null service key becomes the fixed placeholder text, so a copy carries a key unless strdup
    // fails.
    copy->service_key = copy_text(options->service_key ? options->service_key : "missing-service-key");
    copy->trustedpath = copy_text(options->trustedpath);
    return copy;
}

void _vorn_init_options_free(vorn_init_options_t *options) {
    if (!options) return;
    for (const char *text : {options->hostname_alias, options->logname, options->reporter, options->collector,
                             options->service_key, options->trustedpath})
        std::free(const_cast<char *>(text));
    std::free(options);
}

static bool keeps_service_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
}

// Only the part after the first ':' is changed: letters are lower-cased, spaces become '-', and
// other disallowed characters are dropped, compacting in place. Returns -1 for null or empty
// input, 1 when anything changed, else 0; *length_out is the whole key's length. Example: "tok:My
// App!" becomes "tok:my-app", returns 1, length 10.
int vorn_validate_transform_service_name(char *key, int *length_out) {
    if (!key || !length_out) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "service name and/or length is NULL");
        return -1;
    }
    if (!key[0]) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "service name is empty");
        return -1;
    }
    // Only a key of the form "token:name" carries a service name.
    char *name = std::strchr(key, ':');
    int changed = 0;
    if (name) {
        char *out = ++name;
        for (const char *in = name; *in; ++in) {
            char c = *in;
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            } else if (c == ' ') {
                c = '-';
            } else if (!keeps_service_char(c)) {
                changed = 1;
                continue;
            }
            if (c != *in) changed = 1;
            *out++ = c;
        }
        *out = '\0';
    }
    *length_out = static_cast<int>(std::strlen(key));
    return changed;
}
