// Export of the per-service decision counters into the "measurements" array of
// a metrics message. Runs on the metric sender's thread while request threads
// keep counting; the resetting counters are swapped with 0 atomically so that
// no increment falls between reading and clearing.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <cstddef>
#include <cstring>

#include "base/assert_private.h"
#include "sampling/decisions_private.h"
#include "vorn/settings.h"

namespace {

// Recovers the start of the settings store from its first record by subtracting the offset of the
// records field. Returns null while no store exists.
vorn_settings_store_t *store() {
    vorn_settings_t *first = vorn_settings_inspect(nullptr, nullptr, nullptr, nullptr);
    if (!first) return nullptr;
    return reinterpret_cast<vorn_settings_store_t *>(reinterpret_cast<char *>(first) -
                                                     offsetof(vorn_settings_store_t, records));
}

// Appends one measurement {name, tags: {SN: service}, value} under the array key. The SN tag is
// left out for an empty service name, which leaves an empty tags object. Returns false as soon as
// the buffer refuses a part.
bool append_one(vorn_bson_buffer *buffer, const char *key, const char *name, const char *service, int32_t value) {
    if (!vorn_bson_append_start_object(buffer, key) || !vorn_bson_append_string(buffer, "name", name) ||
        !vorn_bson_append_start_object(buffer, "tags"))
        return false;
    if (service[0] && !vorn_bson_append_string(buffer, "SN", service)) return false;
    return vorn_bson_append_finish_object(buffer) && vorn_bson_append_int(buffer, "value", value) &&
           vorn_bson_append_finish_object(buffer);
}

}  // namespace

// counter is a byte offset into vorn_layer_entry_t naming one int32_t field. index is shared
// across calls, so counters appended one after another continue the array keys instead of
// restarting at 0.
int vorn_settings_append_count(vorn_bson_buffer *buffer, const char *name, size_t counter, int *index, int reset) {
    VORN_ASSERT(buffer);
    VORN_ASSERT(index);
    vorn_settings_store_t *s = store();
    if (!s) return 0;
    for (vorn_layer_entry_t &entry : s->layers) {
        if (!entry.in_use) continue;
        int32_t *value_ptr = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(&entry) + counter);
        const int32_t value =
            reset ? __atomic_exchange_n(value_ptr, 0, __ATOMIC_RELAXED) : __atomic_load_n(value_ptr, __ATOMIC_RELAXED);
        // Wide enough for any index: nine counters of 124 services pass 999.
        char key[12];
        vorn_bson_numstr(key, *index);
        // The index advances even if the append then fails and -1 is returned.
        ++*index;
        char service[sizeof entry.layer];
        // Bounded copy with an explicit terminator, so append_one gets a terminated string even
        // when the stored name fills the whole field.
        strncpy(service, entry.layer, sizeof service - 1);
        service[sizeof service - 1] = '\0';
        if (!append_one(buffer, key, name, service, value)) return -1;
    }
    return 0;
}

#define VORN_APPEND_COUNTER(function, name, field, reset)                                                   \
    int function(vorn_bson_buffer *buffer, int *index) {                                                    \
        return vorn_settings_append_count(buffer, name, offsetof(vorn_layer_entry_t, field), index, reset); \
    }

extern "C" {
// The last two pass reset 0: they hold the latest rate and source, which are reported as they
// stand instead of being cleared like the counts.
VORN_APPEND_COUNTER(vorn_settings_append_request_count, "RequestCount", request_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_token_bucket_exhaustion_count, "TokenBucketExhaustionCount",
                    token_bucket_exhaustion_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_trace_count, "TraceCount", trace_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_sample_count, "SampleCount", sample_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_through_count, "ThroughTraceCount", through_trace_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_through_ignored_count, "ThroughIgnoredCount", through_ignored_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_triggered_count, "TriggeredCount", triggered_trace_count, 1)
VORN_APPEND_COUNTER(vorn_settings_append_sample_rate, "SampleRate", last_sample_rate, 0)
VORN_APPEND_COUNTER(vorn_settings_append_sample_source, "SampleSource", last_sample_source, 0)
}
