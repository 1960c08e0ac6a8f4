// The process-local sampling configuration: local overrides of tracing mode,
// sample rate and trigger mode, and the three token buckets, reloaded from the
// settings store by the tracing decision.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <sys/time.h>
#include <atomic>

#include "base/assert_private.h"
#include "sampling/rw_lock_private.h"
#include "sampling/settings_store_private.h"
#include "vorn/settings.h"

namespace {

// Guards the configuration's creation, the local setters and the refresh.
// Bucket refills and consumption are deliberately not locked.
pthread_rwlock_t cfg_mutex = PTHREAD_RWLOCK_INITIALIZER;

// Built once, on first use, by vorn_settings_cfg_get. process_cfg_ready is stored with release
// after init, so a reader that sees it true also sees the filled fields.
vorn_settings_cfg_t process_cfg;
std::atomic<bool> process_cfg_ready{false};

bool is_mode(int mode) {
    return mode == VORN_TRACING_MODE_UNSET || mode == VORN_TRACING_MODE_DISABLED || mode == VORN_TRACING_MODE_ENABLED;
}

// Writes one int field of the configuration through a pointer to member, so the three setters
// share one path. If the configuration or the write lock cannot be had, the new value is dropped
// without notice.
void store_local_setting(int vorn_settings_cfg_t::*field, int value) {
    vorn_settings_cfg_t *cfg = vorn_settings_cfg_get();
    if (!cfg) return;
    // Every request sets the mode again, nearly always to the value it
    // already has: only a change is worth the write lock.
    if (__atomic_load_n(&(cfg->*field), __ATOMIC_RELAXED) == value) return;
    SettingsLock lock(&cfg_mutex, SettingsLock::kWrite);
    if (lock.held()) __atomic_store_n(&(cfg->*field), value, __ATOMIC_RELAXED);
}

// cfg_mutex held. Loads the process's bucket and, in a shared store, the
// record's bucket of the host.
void load_bucket(vorn_bucket_t *bucket, const vorn_settings_t *record, int index, double capacity,
                 double rate_per_second) {
    // Negated comparison so that NaN, which fails every comparison, is replaced by 0 along with
    // negatives.
    if (!(capacity >= 0)) {  // NaN too
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "Invalid bucket capacity (%f) for bucket %d. Using %d.\n", capacity, index, 0);
        capacity = 0;
    }
    if (!(rate_per_second >= 0)) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING, "Invalid bucket rate (%f) for bucket %d. Using %d.\n",
                      rate_per_second, index, 0);
        rate_per_second = 0;
    }
    // Rates arrive per second and are stored per microsecond: 10 tokens a second load as 0.00001.
    // The same figures go into the process bucket and into the store's bucket for this record.
    vorn_bucket_load(bucket, capacity, rate_per_second / 1e6);
    _vorn_settings_bucket_load(record, index, capacity, rate_per_second / 1e6);
}

}  // namespace

extern "C" {

vorn_settings_cfg_t *vorn_settings_cfg_get(void) {
    // Fast path once initialized; otherwise it re-checks under the write lock so that only one
    // thread runs the init. Returns null only when the lock cannot be taken before the
    // configuration exists.
    if (process_cfg_ready.load(std::memory_order_acquire)) return &process_cfg;
    SettingsLock lock(&cfg_mutex, SettingsLock::kWrite);
    if (!lock.held()) return nullptr;
    if (!process_cfg_ready.load(std::memory_order_relaxed)) {
        vorn_settings_cfg_init(&process_cfg);
        process_cfg_ready.store(true, std::memory_order_release);
    }
    return &process_cfg;
}

void vorn_settings_cfg_init(vorn_settings_cfg_t *cfg) {
    VORN_ASSERT(cfg);
    cfg->tracing_mode = VORN_TRACING_MODE_UNSET;
    cfg->sample_rate = -1;
    cfg->trigger_mode = VORN_TRACING_MODE_UNSET;
    cfg->settings = nullptr;
    // All ones exceeds VORN_SETTINGS_MAX_VALUE, which the decision treats as no sample rate until
    // a refresh loads a valid one.
    cfg->value = 0xFFFFFFFFu;
    cfg->flags = 0;
    cfg->timestamp = 0;
    for (vorn_bucket_t &bucket : cfg->buckets) {
        bucket.available = -1.0f;
        bucket.capacity = 0;
        bucket.rate = 0;
        gettimeofday(&bucket.last_update, nullptr);
    }
}

void vorn_settings_rate_set(int rate) {
    // -1 passes through as "no local rate"; lower values become 0 and higher ones are capped. For
    // example, -5 stores 0, -1 stores -1, and anything above the maximum stores the maximum.
    if (rate > VORN_SETTINGS_MAX_VALUE) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "New sample rate %d greater than max value -- using max value %d", rate, VORN_SETTINGS_MAX_VALUE);
        rate = VORN_SETTINGS_MAX_VALUE;
    } else if (rate < -1) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "New sample rate %d lower than min value -- using min value %d", rate, 0);
        rate = 0;
    }
    store_local_setting(&vorn_settings_cfg_t::sample_rate, rate);
}

void vorn_settings_mode_set(int mode) {
    // An invalid mode is stored as unset, which clears any local override rather than keeping the
    // previous one.
    if (!is_mode(mode)) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING, "New tracing mode is invalid (%d).", mode);
        mode = VORN_TRACING_MODE_UNSET;
    }
    store_local_setting(&vorn_settings_cfg_t::tracing_mode, mode);
}

void vorn_settings_trigger_set(int mode) {
    if (!is_mode(mode)) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING, "New trigger mode is invalid (%d).", mode);
        mode = VORN_TRACING_MODE_UNSET;
    }
    store_local_setting(&vorn_settings_cfg_t::trigger_mode, mode);
}

// Each part is stored on its own, so another thread may see the new rate before the new modes.
void vorn_settings_set(int rate, int mode, int trigger) {
    vorn_settings_rate_set(rate);
    vorn_settings_mode_set(mode);
    vorn_settings_trigger_set(trigger);
}

const char *vorn_tracing_mode_to_string(int mode) {
    switch (mode) {
        case VORN_TRACING_MODE_DISABLED:
            return "disabled";
        case VORN_TRACING_MODE_ENABLED:
            return "enabled";
        case VORN_TRACING_MODE_UNSET:
            return "unset";
        default:
            return "undef";
    }
}

// The refresh writes the configuration, so it takes cfg_mutex for writing.
int _vorn_refresh_layer_settings(const char *layer, vorn_settings_cfg_t *cfg) {
    VORN_ASSERT(cfg);
    // The store lookup runs before cfg_mutex is taken, so the lock is not held across it.
    vorn_settings_t *record = vorn_settings_get_layer_sample_rate(layer);
    SettingsLock lock(&cfg_mutex, SettingsLock::kWrite);
    if (!lock.held()) return -1;
    const char *shown = layer ? layer : "(null)";
    // Stored even when null: a missing record empties the record in use, and the call returns -1.
    cfg->settings = record;
    if (!record) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "_vorn_refresh_layer_settings(%s): No settings => -1", shown);
        return -1;
    }
    uint32_t value, timestamp;
    uint16_t flags;
    vorn_settings_t copy;
    // Value, flags, timestamp and bucket figures are all read from this one copy.
    _vorn_settings_copy_record(record, &copy);
    // A record that fails validation still returns 0 but leaves the previous value, flags,
    // timestamp and buckets in place. The caller then checks value against the maximum.
    if (vorn_settings_get_value(&copy, &value, &flags, &timestamp) == 0) {
        cfg->value = value;
        cfg->flags = flags;
        cfg->timestamp = timestamp;
        for (int i = 0; i < VORN_SETTINGS_BUCKETS; i++)
            load_bucket(&cfg->buckets[i], record, i, copy.bucket_capacity[i], copy.bucket_rate[i]);
    }
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "_vorn_refresh_layer_settings(%s): => 0", shown);
    return 0;
}

}  // extern "C"
