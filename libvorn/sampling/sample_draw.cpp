// The sampling steps of a decision: the incoming X-Trace, trigger traces and
// the draw against the sample rate with its token bucket. Counters of the
// service's entry are shared with other request threads and the metrics
// export, hence the atomic updates.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <cstring>

#include "sampling/decisions_private.h"
#include "sampling/settings_store_private.h"
#include "vorn/metadata.h"

namespace {

// Relaxed order is enough because each counter stands alone; a reader may see the counts of one
// decision reach different fields at different moments.
void count(int32_t *counter) {
    __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

}  // namespace

// A rate equal to VORN_SETTINGS_MAX_VALUE samples without drawing. Any other rate draws d =
// vorn_rand_get_value() % VORN_SETTINGS_MAX_VALUE and samples when d is at most the rate.
int _vorn_should_sample(int rate) {
    int sample = 1;
    if (rate != VORN_SETTINGS_MAX_VALUE) sample = rate >= vorn_rand_get_value() % VORN_SETTINGS_MAX_VALUE;
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "_vorn_should_sample(%d): => %d", rate, sample);
    return sample;
}

// Three outcomes: VORN_XTRACE_ABSENT when nothing usable came in (null, unparsable or not version
// 2), 0 for a sampled incoming trace, and -1 for one marked unsampled. roll_dice treats only 0 as
// a continued trace.
int _vorn_tracing_decisions_check_xtrace(const char *in_xtrace) {
    if (!in_xtrace) return VORN_XTRACE_ABSENT;
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    // Anything longer than the parser accepts is refused without reading it all.
    if (vorn_metadata_fromstr(&md, in_xtrace, strnlen(in_xtrace, VORN_MAX_METADATA_TEXT_LEN + 1)) != 0) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW, "vorn_sample_layer: passed in x-trace seems invalid, ignoring");
        return VORN_XTRACE_ABSENT;
    }
    if (md.version != 2) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW,
                 "vorn_sample_layer: passed in x-trace has wrong version, ignoring");
        return VORN_XTRACE_ABSENT;
    }
    if (vorn_metadata_is_sampled(&md)) return 0;
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW,
             "vorn_sample_layer: passed in x-trace indicates that request is not being sampled");
    return -1;
}

// Spends a token from the signed or the unsigned trigger bucket, chosen by state->verified, and
// sets result->sampled either way. The bucket is used even without a counter entry; only the
// counting needs one.
int _vorn_tracing_decisions_trigger_trace(vorn_decision_result_t *result, vorn_decision_state_t *state) {
    if (!(state->flags & VORN_SETTINGS_FLAG_TRIGGER_TRACE)) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH,
                 "vorn_sample_layer: not trigger tracing request due to disabled config");
        return VORN_TRACING_DECISIONS_TRIGGER_TRACE_DISABLED;
    }
    const int bucket = state->verified ? VORN_BUCKET_TRIGGER_SIGNED : VORN_BUCKET_TRIGGER_UNSIGNED;
    result->sampled = _vorn_settings_bucket_consume(state->cfg, bucket) ? 1 : 0;
    if (!result->sampled) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH,
                 "vorn_sample_layer: not trigger tracing request due to rate limiting");
        return VORN_TRACING_DECISIONS_TRIGGERED_TRACE_EXHAUSTED;
    }
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_sample_layer: trigger tracing request");
    if (state->entry) {
        count(&state->entry->triggered_trace_count);
        count(&state->entry->trace_count);
    }
    return VORN_TRACING_DECISIONS_OK;
}

// With a sampled incoming trace, THROUGH_ALWAYS wins over THROUGH, and neither flag means not
// sampled. Any other xtrace value, including -1 for an unsampled parent, takes the SAMPLE_START
// branch, where a successful draw must still get a token from the sample bucket. Example: START
// set, draw succeeds, bucket empty: sampled ends 0 and the exhaustion count rises by one.
void _vorn_tracing_decisions_roll_dice(vorn_decision_result_t *result, vorn_decision_state_t *state, int xtrace) {
    vorn_layer_entry_t *entry = state->entry;
    const uint16_t flags = state->flags;
    const int rate = result->sample_rate;
    int sampled = 0;

    if (xtrace == 0) {
        // Continued traces never take tokens: the caller already paid for them.
        if (flags & VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS) {
            sampled = 1;
            if (entry) count(&entry->through_trace_count);
        } else if (flags & VORN_SETTINGS_FLAG_SAMPLE_THROUGH) {
            if (entry) count(&entry->sample_count);
            sampled = _vorn_should_sample(rate);
        }
    } else if (flags & VORN_SETTINGS_FLAG_SAMPLE_START) {
        if (entry) count(&entry->sample_count);
        sampled = _vorn_should_sample(rate);
        // A service without a counter entry (the store's limit) is not rate-limited.
        if (sampled && entry) {
            if (_vorn_settings_bucket_consume(state->cfg, VORN_BUCKET_SAMPLE)) {
                VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_sample_layer: sampling request");
            } else {
                VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH,
                         "vorn_sample_layer: not sampling request due to rate limiting");
                count(&entry->token_bucket_exhaustion_count);
                sampled = 0;
            }
        }
    } else if (flags & VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS) {
        // A new trace that SAMPLE_START does not allow is counted as ignored only when
        // THROUGH_ALWAYS is set; otherwise nothing is counted.
        if (entry) count(&entry->through_ignored_count);
    }

    if (entry) {
        // Rate and source are stored on every decision, sampled or not, so the entry shows what
        // the last request was judged against.
        __atomic_store_n(&entry->last_sample_rate, rate, __ATOMIC_RELAXED);
        __atomic_store_n(&entry->last_sample_source, result->sample_source, __ATOMIC_RELAXED);
        if (sampled) count(&entry->trace_count);
    }
    result->sampled = sampled;
}
