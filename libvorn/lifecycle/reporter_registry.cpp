// The process's one reporter record: registration, lookup, sending through
// it, readiness and shut-down.
#define VORN_LOG_UNIT "vorn"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/platform_private.h"
#include "bson/bson_private.h"
#include "lifecycle/reporter_registry_private.h"
#include "reporter/local_reporter_private.h"
#include "vorn/debug.h"
#include "vorn/settings.h"
#include "vorn/version.h"

vorn_reporter_t vorn_reporter;
std::atomic<vorn_reporter_t *> cur_reporter{nullptr};
std::atomic<pid_t> cur_reporter_pid{0};
char *cur_reporter_protocol = nullptr;
vorn_init_options_t *cur_reporter_options = nullptr;
std::mutex reporter_init_mutex;

void vorn_reporter_record_clear(void) {
    std::memset(&vorn_reporter, 0, sizeof(vorn_reporter));
}

vorn_reporter_t *vorn_reporter_current(void) {
    return cur_reporter.load();
}

int vorn_reporter_keeps_spans(void) {
    const vorn_reporter_t *reporter = cur_reporter.load();
    return reporter && !vorn_local_reporter_drops_spans(reporter) ? 1 : 0;
}

vorn_reporter_t *vorn_reporter_get(void) {
    vorn_reporter_t *reporter = cur_reporter.load();
    // A reporter inherited through fork() shares threads and sockets that
    // belong to the parent: the child builds its own.
    if (reporter && vorn_process_id() != cur_reporter_pid.load()) {
        _vorn_destroy_reporter(reporter);
        reporter = nullptr;
    }
    if (!reporter) {
        vorn_init_reporter(nullptr, nullptr);
        reporter = cur_reporter.load();
    }
    return reporter;
}

int _vorn_reporter_register(vorn_reporter_t *reporter) {
    vorn_reporter_t *none = nullptr;
    if (reporter && cur_reporter.compare_exchange_strong(none, reporter)) return 0;
    if (none == reporter) return 0;
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_LOW, "Attempt to register a new reporter ignored");
    return -1;
}

vorn_reporter_ext_t *vorn_reporter_get_extended(vorn_reporter_t *reporter) {
    if (!reporter) reporter = cur_reporter.load();
    if (!reporter || !reporter->context) return nullptr;
    // Every context is at least 8 bytes, so the magic can always be read.
    uint64_t magic;
    std::memcpy(&magic, reporter->context, sizeof(magic));
    return magic == VORN_REPORTER_EXT_MAGIC ? static_cast<vorn_reporter_ext_t *>(reporter->context) : nullptr;
}

void *vorn_reporter_get_context(vorn_reporter_t *reporter) {
    if (!reporter) reporter = cur_reporter.load();
    if (!reporter) return nullptr;
    vorn_reporter_ext_t *ext = vorn_reporter_get_extended(reporter);
    return ext ? ext->context : reporter->context;
}

int _vorn_destroy_reporter(vorn_reporter_t *reporter) {
    if (!reporter) reporter = cur_reporter.load();
    if (!reporter) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING, "Attempt to destroy non-existent reporter - rejected");
        return -1;
    }
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Destroying reporter");
    if (reporter->destroy) reporter->destroy(vorn_reporter_get_context(reporter));
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_MEDIUM, "Destroyed reporter");
    reporter->context = nullptr;
    reporter->send = nullptr;
    reporter->send_owned = nullptr;
    reporter->destroy = nullptr;
    vorn_reporter_t *expected = reporter;
    cur_reporter.compare_exchange_strong(expected, nullptr);
    vorn_internal_stats_reporters_initialized_dec();
    return 0;
}

int vorn_reporter_destroy(vorn_reporter_t * /*reporter*/) {
    return 0;
}

int vorn_raw_send(int channel, const char *data, size_t length) {
    vorn_reporter_t *reporter = cur_reporter.load();
    if (!reporter) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send failed - no reporter");
        return VORN_SEND_NO_REPORTER;
    }
    if (!reporter->context || !reporter->send) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Send failed - reporter not initialized");
        return VORN_SEND_REPORTER_NOT_INIT;
    }
    int rc = reporter->send(vorn_reporter_get_context(reporter), channel, data, length);
    if (rc < 0 || static_cast<size_t>(rc) < length)
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send failed - reporter returned %d", rc);
    return rc;
}

int vorn_raw_send_owned(int channel, char *data, size_t length) {
    vorn_reporter_t *reporter = cur_reporter.load();
    if (!reporter || !reporter->context || !reporter->send_owned) {
        int rc = vorn_raw_send(channel, data, length);
        // Written out at once (file, udp): the next event's document starts
        // from this memory rather than from a fresh allocation.
        vorn_bson_recycle(data);
        return rc;
    }
    int rc = reporter->send_owned(vorn_reporter_get_context(reporter), channel, data, length);
    if (rc < 0 || static_cast<size_t>(rc) < length)
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send failed - reporter returned %d", rc);
    return rc;
}

int vorn_reporter_is_ready(vorn_reporter_t *reporter) {
    if (vorn_process_id() != cur_reporter_pid.load()) {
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
    if (reporter->event_ready(vorn_reporter_get_context(reporter))) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Reporter is %sready", "");
        return VORN_REPORTER_READY;
    }
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Reporter is %sready", "not ");
    return VORN_REPORTER_QUEUE_FULL;
}

namespace {

// vorn_is_ready() sleeps on ready_cv; ready_mutex only orders its check
// against vorn_readiness_changed().
std::mutex ready_mutex;
std::condition_variable ready_cv;

// A reporter's last collector answer, as get_server_response gives it.
constexpr int kResponseInvalidKey = 4;
constexpr int kResponseNoConnection = 5;

bool have_default_settings() {
    return vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr) != nullptr;
}

// The collector refused the service key or could not be reached (refused,
// unresolvable, TLS failure): no settings are coming soon.
bool known_unreachable(vorn_reporter_t *reporter) {
    if (!reporter || !reporter->context || !reporter->get_server_response) return false;
    int response = reporter->get_server_response(vorn_reporter_get_context(reporter));
    return response == kResponseInvalidKey || response == kResponseNoConnection;
}

}  // namespace

void vorn_readiness_changed(void) {
    { std::lock_guard<std::mutex> lock(ready_mutex); }
    ready_cv.notify_all();
}

int vorn_is_ready(unsigned int timeout_ms) {
    vorn_reporter_t *reporter = vorn_reporter_get();
    if (timeout_ms && !have_default_settings()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock<std::mutex> lock(ready_mutex);
        // Settings may also arrive by a way that does not notify (another
        // process's store): look again now and then.
        while (!have_default_settings() && !known_unreachable(reporter)) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            ready_cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        }
    }
    if (!reporter || !reporter->context || !reporter->get_server_response) return 0;
    return reporter->get_server_response(vorn_reporter_get_context(reporter));
}

void vorn_shutdown(void) {
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_LOW, "Vorn library shutting down...");
    // Not waiting forever: a thread stuck initialising must not hang exit().
    std::unique_lock<std::mutex> lock(reporter_init_mutex, std::try_to_lock);
    if (vorn_reporter.destroy) _vorn_destroy_reporter(&vorn_reporter);
    cur_reporter.store(nullptr);
    vorn_reporter_record_clear();
    cur_reporter_pid.store(0);
    _vorn_init_options_free(cur_reporter_options);
    cur_reporter_options = nullptr;
    std::free(cur_reporter_protocol);
    cur_reporter_protocol = nullptr;
    vorn_debug_log_flush();
}
