// Keeps the process-wide current reporter in an atomic pointer and hands it out, creating one on
// demand and replacing one inherited across fork(). A reporter becomes current only through a
// compare-and-swap from null, so the first registration wins and later ones are refused until the
// current one is destroyed. Destroying calls the reporter's destroy slot with its inner context,
// clears its slots and resets the current pointer only if it still points at that reporter.
// Extended reporters are recognized by a magic value at the start of their context.
#define VORN_LOG_UNIT "vorn"
#include <unistd.h>

#include <cstring>

#include "platform_private.h"
#include "reporter/local_reporter_private.h"
#include "reporter_registry_private.h"
#include "vorn/debug.h"
#include "vorn/version.h"

vorn_reporter_t vorn_reporter;
std::atomic<vorn_reporter_t *> cur_reporter{nullptr};
// Compared with the process id in vorn_reporter_get to detect a reporter carried over from a
// parent process.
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
        // Null arguments ask for the default setup. The pointer is then read again rather than
        // taken from the call, and stays null if nothing got registered.
        vorn_init_reporter(nullptr, nullptr);
        reporter = cur_reporter.load();
    }
    return reporter;
}

int _vorn_reporter_register(vorn_reporter_t *reporter) {
    vorn_reporter_t *none = nullptr;
    // On failure compare_exchange_strong writes the current reporter into none. The next test then
    // tells re-registering the same reporter (returns 0) from a different one (refused). A null
    // reporter skips the exchange and also returns 0.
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
    // The destroy slot receives the inner context from vorn_reporter_get_context, not the
    // extension wrapper.
    if (reporter->destroy) reporter->destroy(vorn_reporter_get_context(reporter));
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_MEDIUM, "Destroyed reporter");
    reporter->context = nullptr;
    reporter->send = nullptr;
    reporter->destroy = nullptr;
    vorn_reporter_t *expected = reporter;
    // Clears the current pointer only if it is still this reporter, so destroying an unregistered
    // reporter leaves the current one in place.
    cur_reporter.compare_exchange_strong(expected, nullptr);
    vorn_internal_stats_reporters_initialized_dec();
    return 0;
}

// Does nothing and reports success; teardown goes through _vorn_destroy_reporter.
int vorn_reporter_destroy(vorn_reporter_t * /*reporter*/) {
    return 0;
}
