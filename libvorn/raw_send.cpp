// Passes a caller's bytes for one channel to the current reporter's send function, returning a
// negative code when no reporter is registered or it has no context or send function.
#define VORN_LOG_UNIT "vorn"
#include "reporter_registry_private.h"
#include "vorn/debug.h"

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
    // A short count is logged as a failure, but rc still goes back to the caller unchanged.
    if (rc < 0 || static_cast<size_t>(rc) < length)
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send failed - reporter returned %d", rc);
    return rc;
}
