// Tells callers whether the current reporter can take events, and reports the collector's answer
// after waiting up to a timeout for settings.
#define VORN_LOG_UNIT "vorn"
#include <unistd.h>

#include <chrono>
#include <thread>

#include "reporter_registry_private.h"
#include "vorn/debug.h"
#include "vorn/settings.h"

int vorn_reporter_is_ready(vorn_reporter_t *reporter) {
    // A pid other than the recorded one means this process was forked since, so the inherited
    // record is destroyed and vorn_init(nullptr) runs before any check.
    if (getpid() != cur_reporter_pid.load()) {
        _vorn_destroy_reporter(reporter);
        vorn_init(nullptr);
    }
    if (!reporter) reporter = cur_reporter.load();
    if (!reporter) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING, "No valid reporter found");
        return VORN_REPORTER_NOT_READY;
    }
    // A record whose initialisation failed keeps its other slots but has no
    // context: calling into it would hand a reporter a null state.
    if (!reporter->context || !reporter->event_ready) return VORN_REPORTER_NOT_READY;
    // A false answer means a full queue, which is distinct from NOT_READY (no usable reporter).
    if (reporter->event_ready(vorn_reporter_get_context(reporter))) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Reporter is %sready", "");
        return VORN_REPORTER_READY;
    }
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Reporter is %sready", "not ");
    return VORN_REPORTER_QUEUE_FULL;
}

static bool have_default_settings() {
    return vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr) != nullptr;
}

int vorn_is_ready(unsigned int timeout_ms) {
    vorn_reporter_t *reporter = vorn_reporter_get();
    // A zero timeout never waits; otherwise this polls every 200 microseconds until a default
    // sample rate setting exists or the deadline passes, so 10 ms allows at most about 50 polls.
    if (timeout_ms && !have_default_settings()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!have_default_settings() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!reporter || !reporter->context || !reporter->get_server_response) return 0;
    return reporter->get_server_response(vorn_reporter_get_context(reporter));
}
