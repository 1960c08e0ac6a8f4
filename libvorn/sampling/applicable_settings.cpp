// First step of a decision: which settings apply to this request. The
// configuration record is shared by all request threads; it is refreshed from
// the store only when the record in use changed (a new timestamp), so the
// common case reads it without a lock.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include "sampling/decisions_private.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"

namespace {

int no_settings(const char *service, vorn_decision_result_t *result) {
    // Requests without a service name (the usual case before the first
    // settings arrive) get the sentence without one rather than a gap.
    if (service && *service)
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "Sampling disabled for %s until valid settings are retrieved.", service);
    else
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "Sampling disabled until valid settings are retrieved.");
    result->sample_rate = -1;
    result->sample_source = VORN_SAMPLE_RATE_SOURCE_NONE;
    return VORN_TRACING_DECISIONS_NO_VALID_SETTINGS;
}

int mode_flags(int mode) {
    return mode == VORN_TRACING_MODE_ENABLED
               ? VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS
               : 0;
}

}  // namespace

int _vorn_tracing_decisions_get_settings(const vorn_decision_request_t *request, vorn_decision_result_t *result,
                                         vorn_decision_state_t *state) {
    vorn_settings_cfg_t *cfg = vorn_settings_cfg_get();
    if (!cfg) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW, "vorn_sample_layer: sample skipped - no settings configuration");
        return VORN_TRACING_DECISIONS_NO_CONFIG;
    }
    state->cfg = cfg;
    const int local_mode = cfg->tracing_mode;
    const int local_rate = cfg->sample_rate;
    const int local_trigger = cfg->trigger_mode;

    int ready = vorn_reporter_is_ready(nullptr);
    if (ready != 0) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_MEDIUM, "vorn_sample_layer: sample skipped - reporter not ready");
        return ready;
    }

    const char *service = request->service_name;
    const vorn_settings_t *record = cfg->settings;
    uint32_t value = 0;
    uint16_t record_flags = 0;
    uint32_t timestamp = 0;
    // The record in use may be replaced by another thread at any time: read
    // the pointer once per refresh.
    auto refresh = [&]() -> const vorn_settings_t * {
        if (_vorn_refresh_layer_settings(service, cfg) != 0) return nullptr;
        const vorn_settings_t *refreshed = cfg->settings;
        value = cfg->value;
        record_flags = cfg->flags;
        return refreshed;
    };
    if (!record) {
        // Twice: another thread may have emptied the record in use in between.
        record = refresh();
        if (!record) record = refresh();
    } else if (vorn_settings_get_value(record, &value, &record_flags, &timestamp) != 0 || timestamp != cfg->timestamp) {
        record = refresh();
    }
    if (!record) return no_settings(service, result);
    // A refresh keeps the old copies when the record fails validation; they
    // may be the "never loaded" marker, which is no sample rate.
    if (value > VORN_SETTINGS_MAX_VALUE) return no_settings(service, result);
    state->record = record;
    const int record_source = record->type == VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE ? VORN_SAMPLE_RATE_SOURCE_DEFAULT
                                                                                     : VORN_SAMPLE_RATE_SOURCE_LAYER;

    state->entry = vorn_settings_entry_layer_get(service);
    if (state->entry) __atomic_fetch_add(&state->entry->request_count, 1, __ATOMIC_RELAXED);

    // An entry comes from the store, which was therefore there a moment ago:
    // looking again under the lock would only repeat that.
    if (!state->entry && !vorn_settings_inspect(nullptr, nullptr, nullptr, nullptr))
        return VORN_TRACING_DECISIONS_TRACING_DISABLED;

    int rate = static_cast<int>(value);
    int source = record_source;
    if (request->custom_sample_rate != -1) {
        rate = request->custom_sample_rate;
        source = VORN_SAMPLE_RATE_SOURCE_CUSTOM;
    } else if (local_rate != -1) {
        rate = local_rate;
        source = VORN_SAMPLE_RATE_SOURCE_LOCAL;
    }

    int flags;
    if (request->custom_tracing_mode != -1)
        flags = mode_flags(request->custom_tracing_mode);
    else if (local_mode != -1)
        flags = mode_flags(local_mode);
    else
        flags = record_flags;

    const int trigger = request->custom_trigger_mode != -1 ? request->custom_trigger_mode : local_trigger;
    if (trigger == 0)
        flags &= ~VORN_SETTINGS_FLAG_TRIGGER_TRACE;
    else  // on by default
        flags |= VORN_SETTINGS_FLAG_TRIGGER_TRACE;

    if (record_flags & VORN_SETTINGS_FLAG_OVERRIDE) {
        flags &= record_flags;
        if (rate >= static_cast<int>(value)) {
            rate = static_cast<int>(value);
            source = record_source;
        }
    }

    state->flags = static_cast<uint16_t>(flags);
    result->sample_rate = rate;
    result->sample_source = source;
    return vorn_decision_flags_trace(state->flags) ? VORN_TRACING_DECISIONS_OK
                                                   : VORN_TRACING_DECISIONS_TRACING_DISABLED;
}
