// Gives the file, UDP and null reporters their shared behaviour. vorn_local_reporter_fill_slots
// puts the caller's state, send and destroy operations into the reporter record and fills every
// other slot with the stub callbacks below. vorn_local_reporter_drops_spans later recognises those
// stubs by their address. vorn_local_settings_install creates the local settings store and adds
// one default-sample-rate record: either sampling all, with token buckets and a signature key, or
// with a zero value and zero buckets.
#define VORN_LOG_UNIT "vorn"
#include <cstdlib>

#include "reporter/local_reporter_private.h"
#include "vorn/debug.h"
#include "vorn/settings.h"

namespace {

int always(void *) {
    return 1;
}
int always_within_limit(void *, const char *, const char *) {
    return 1;
}
int no_span(void *, const char *, const char *, long) {
    return 0;
}
int no_http_span(void *, const char *, const char *, long, int, const char *, int) {
    return 0;
}
int no_custom_metric(void *, const char *, double, int, int, const char *, int, const vorn_metric_tag *, size_t) {
    return 0;
}
int profiling_interval(void *) {
    return 20;
}

constexpr uint32_t kLocalTtl = 99999999;
constexpr uint32_t kSampleAll = 1000000;

// A negative option means unset and takes the fallback: -1 gives the default, while 0 keeps a zero
// bucket.
double bucket_setting(int option, double fallback) {
    return option >= 0 ? option : fallback;
}

}  // namespace

void vorn_local_reporter_fill_slots(vorn_reporter_t *reporter, void *context,
                                    int (*send)(void *, int, const char *, size_t), int (*destroy)(void *)) {
    reporter->context = context;
    reporter->event_ready = always;
    reporter->profiling_ready = always;
    reporter->status_ready = always;
    reporter->span_ready = always;
    reporter->is_within_limit = always_within_limit;
    reporter->custom_metric_ready = always;
    reporter->send_span = no_span;
    reporter->send_http_span = no_http_span;
    reporter->add_custom_metric = no_custom_metric;
    reporter->send = send;
    reporter->destroy = destroy;
    reporter->get_server_response = always;
    reporter->get_profiling_interval = profiling_interval;
}

// Compares against the stubs' addresses, so only a record filled by
// vorn_local_reporter_fill_slots, or one with empty span slots, counts as dropping spans.
bool vorn_local_reporter_drops_spans(const vorn_reporter_t *reporter) {
    return (!reporter->send_span || reporter->send_span == no_span) &&
           (!reporter->send_http_span || reporter->send_http_span == no_http_span);
}

void vorn_local_reporter_apply_debug_level(const vorn_init_options_t *options) {
    if (options && options->debug_level >= -1) vorn_debug_log_level_set(-1, options->debug_level);
}

std::string vorn_local_signature_key(void) {
    const char *configured = std::getenv(VORN_LOCAL_SIGNATURE_KEY_ENV);
    std::string key = configured ? configured : VORN_LOCAL_SIGNATURE_KEY_DEFAULT;
    // Cut to VORN_SETTINGS_NAME_SIZE - 1 characters; the environment variable, when set, replaces
    // the default whatever its length.
    if (key.size() > VORN_SETTINGS_NAME_SIZE - 1) key.resize(VORN_SETTINGS_NAME_SIZE - 1);
    return key;
}

void vorn_local_settings_install(vorn_local_sampling sampling, const vorn_init_options_t *options) {
    if (vorn_settings_init_local() != 0)
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Failed to initialize settings for local operation.");

    // For vorn_local_sampling::none these stay as they are: value 0, zero buckets, only the
    // override flag and no key.
    double capacity = 0.0, rate = 0.0;
    uint32_t value = 0;
    uint16_t flags = VORN_SETTINGS_FLAG_OVERRIDE;
    std::string key;
    if (sampling == vorn_local_sampling::all) {
        capacity = bucket_setting(options ? options->token_bucket_capacity : -1, VORN_LOCAL_BUCKET_CAPACITY_DEFAULT);
        rate = bucket_setting(options ? options->token_bucket_rate : -1, VORN_LOCAL_BUCKET_RATE_DEFAULT);
        value = kSampleAll;
        flags = VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS;
        key = vorn_local_signature_key();
    }
    const double capacities[VORN_SETTINGS_BUCKETS] = {capacity, capacity, capacity};
    const double rates[VORN_SETTINGS_BUCKETS] = {rate, rate, rate};
    // One record with an empty name; each of the three listed buckets gets the same capacity and
    // rate.
    vorn_settings_add("", VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, value, flags, 0, kLocalTtl, capacities, rates,
                      sampling == vorn_local_sampling::all ? key.c_str() : nullptr, 1);
}
