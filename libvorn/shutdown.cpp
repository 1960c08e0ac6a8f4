// Tears down the library's reporter state: destroys the active reporter if it has a destroy hook,
// clears the current reporter, its record, process id, options and protocol, then flushes the
// debug log.
#define VORN_LOG_UNIT "vorn"
#include <cstdlib>

#include "reporter_registry_private.h"
#include "vorn/debug.h"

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
    // Flushed last, so messages logged during teardown are written out too.
    vorn_debug_log_flush();
}
