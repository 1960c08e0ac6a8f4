// The per-request tracing decision: settings, signature, incoming X-Trace,
// then either a trigger trace or a draw against the sample rate. Runs on
// request threads concurrently; the only shared state is the configuration
// record, the buckets and the counter entries of the settings store.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <cstring>
#include <ctime>

#include "sampling/decisions_private.h"
#include "vorn/decisions.h"

namespace {

// Accepts -1 through 1; request_type is checked against the same range.
bool is_mode(int v) {
    return v >= -1 && v <= 1;
}

// Both request versions pass. A custom sample rate may run from -1 (none) up to
// VORN_SETTINGS_MAX_VALUE.
bool request_is_valid(const vorn_decision_request_t &r) {
    return (r.version == 1 || r.version == 2) && r.custom_sample_rate >= -1 &&
           r.custom_sample_rate <= VORN_SETTINGS_MAX_VALUE && is_mode(r.custom_tracing_mode) &&
           is_mode(r.custom_trigger_mode) && is_mode(r.request_type);
}

// What a missing request stands for: an ordinary request of the default
// service with nothing passed in.
const vorn_decision_request_t default_request = {
    2, nullptr, nullptr, -1, -1, -1, VORN_REQUEST_TYPE_REGULAR, nullptr, nullptr, 0,
};

// Every code other than OK and XTRACE_NOT_SAMPLED marks the decision failed and unsampled. Metrics
// stay on only when the effective flags can trace. A decision that ended before flags were set,
// with state.flags still 0, therefore records none.
int finish(vorn_decision_result_t *result, const vorn_decision_state_t &state, int code) {
    if (code != VORN_TRACING_DECISIONS_OK && code != VORN_TRACING_DECISIONS_XTRACE_NOT_SAMPLED) {
        result->sampled = 0;
        result->decision_type = VORN_DECISION_TYPE_FAILED;
    }
    if (!vorn_decision_flags_trace(state.flags)) result->record_metrics = 0;
    result->status_message = vorn_get_tracing_decisions_message(code);
    return code;
}

void set_auth(vorn_decision_result_t *result, int status) {
    result->auth_status = status;
    result->auth_message = vorn_get_tracing_decisions_auth_message(status);
}

}  // namespace

extern "C" {

// Both success codes share "ok", since an unsampled incoming X-Trace is a normal outcome.
const char *vorn_get_tracing_decisions_message(int code) {
    switch (code) {
        case VORN_TRACING_DECISIONS_OK:
        case VORN_TRACING_DECISIONS_XTRACE_NOT_SAMPLED:
            return "ok";
        case VORN_TRACING_DECISIONS_TRACING_DISABLED:
            return "tracing-disabled";
        case VORN_TRACING_DECISIONS_TRIGGER_TRACE_DISABLED:
            return "trigger-tracing-disabled";
        case VORN_TRACING_DECISIONS_TRIGGERED_TRACE_EXHAUSTED:
            return "rate-exceeded";
        case VORN_TRACING_DECISIONS_AUTH_FAILED:
            return "auth-failed";
        case VORN_TRACING_DECISIONS_NULL_OUT:
            return "internal-error-no-output-structure";
        case VORN_TRACING_DECISIONS_NO_CONFIG:
            return "internal-error-no-default-config";
        case VORN_TRACING_DECISIONS_REPORTER_NOT_READY:
            return "reporter-not-ready";
        case VORN_TRACING_DECISIONS_NO_VALID_SETTINGS:
            return "settings-not-available";
        case VORN_TRACING_DECISIONS_QUEUE_FULL:
            return "send-queue-full";
        case VORN_TRACING_DECISIONS_BAD_ARG:
            return "internal-error-bad-argument";
        default:
            return "unknown-status-code";
    }
}

const char *vorn_get_tracing_decisions_auth_message(int code) {
    switch (code) {
        case VORN_TRACING_DECISIONS_AUTH_OK:
            return "ok";
        case VORN_TRACING_DECISIONS_AUTH_NO_KEY:
            return "no-signature-key";
        case VORN_TRACING_DECISIONS_AUTH_BAD_SIG:
            return "bad-signature";
        case VORN_TRACING_DECISIONS_AUTH_BAD_TIMESTAMP:
            return "bad-timestamp";
        case VORN_TRACING_DECISIONS_AUTH_NOT_PRESENT:
            // No signature gives an empty message rather than a status word.
            return "";
        case VORN_TRACING_DECISIONS_AUTH_NOT_CHECKED:
            return "not-checked";
        default:
            return "unknown-status-code";
    }
}

int vorn_tracing_decisions(const vorn_decision_request_t *request, vorn_decision_result_t *result) {
    if (!result) return VORN_TRACING_DECISIONS_NULL_OUT;
    const vorn_decision_request_t &req = request ? *request : default_request;
    // An invalid request returns with only the status message written; sample rate, source and the
    // other outputs keep whatever the caller had.
    if (!request_is_valid(req)) {
        result->status_message = vorn_get_tracing_decisions_message(VORN_TRACING_DECISIONS_BAD_ARG);
        return VORN_TRACING_DECISIONS_BAD_ARG;
    }

    // Defaults for every later path: no rate, not sampled, and metrics on until finish decides
    // otherwise.
    result->sample_rate = -1;
    result->sample_source = VORN_SAMPLE_RATE_SOURCE_NONE;
    result->sampled = 0;
    result->record_metrics = 1;
    vorn_decision_state_t state = {nullptr, nullptr, nullptr, 0, 0};

    int code = _vorn_tracing_decisions_get_settings(&req, result, &state);
    if (code != VORN_TRACING_DECISIONS_OK) {
        // Without usable settings the signature is never checked, so the auth status only tells
        // whether one was sent.
        set_auth(result,
                 req.signature ? VORN_TRACING_DECISIONS_AUTH_NOT_CHECKED : VORN_TRACING_DECISIONS_AUTH_NOT_PRESENT);
        return finish(result, state, code);
    }

    int auth = _vorn_tracing_decisions_verify_signature(&req, state.record, time(nullptr), &state.verified);
    set_auth(result, auth);
    // Only a positive status ends the decision; other statuses fall through with their auth fields
    // already set.
    if (auth > 0) return finish(result, state, VORN_TRACING_DECISIONS_AUTH_FAILED);

    int xtrace = _vorn_tracing_decisions_check_xtrace(req.in_xtrace);
    // Any usable incoming X-Trace makes this a regular decision. An unsampled one ends it here
    // with sampled left 0 but status ok.
    if (xtrace != VORN_XTRACE_ABSENT) {
        result->decision_type = VORN_DECISION_TYPE_REGULAR;
        if (xtrace == -1) return finish(result, state, VORN_TRACING_DECISIONS_XTRACE_NOT_SAMPLED);
    }

    // A trigger request that arrives with an X-Trace is handled as an ordinary continuation, not a
    // trigger trace. The trigger path reports rate 0 with the trigger source.
    if (req.request_type == VORN_REQUEST_TYPE_TRIGGER && xtrace == VORN_XTRACE_ABSENT) {
        result->sample_rate = 0;
        result->sample_source = VORN_SAMPLE_RATE_SOURCE_TRIGGER;
        code = _vorn_tracing_decisions_trigger_trace(result, &state);
        result->decision_type = VORN_DECISION_TYPE_TRIGGER;
        return finish(result, state, code);
    }

    // xtrace is either 0 (continue a sampled trace) or VORN_XTRACE_ABSENT (start a new one).
    _vorn_tracing_decisions_roll_dice(result, &state, xtrace);
    result->decision_type = VORN_DECISION_TYPE_REGULAR;
    return finish(result, state, VORN_TRACING_DECISIONS_OK);
}

}  // extern "C"
