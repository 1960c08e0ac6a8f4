// The profiler's per-request settings. Request thread only.
#include "profiler/profiler.h"

#include <cstdint>

#include "vorn/span.h"

namespace {

constexpr int kMinProfilingIntervalUs = 20000;

// The profiler's interval for this request in microseconds: the reporter's
// value, else the INI setting; 0 switches profiling off for the request.
int request_profiling_interval(void) {
    zend_long interval = vorn_get_profiling_interval();
    if (interval == -1) interval = VORN_INI_LONG("corvatide.profiling_interval");
    if (interval == 0) return 0;
    if (interval < kMinProfilingIntervalUs / 1000) return kMinProfilingIntervalUs;
    // An absurd setting must not overflow the microseconds.
    if (interval > INT32_MAX / 1000) return INT32_MAX / 1000 * 1000;
    return static_cast<int>(interval * 1000);
}

}  // namespace

zend_result php_vorn_profiler_request_start(bool starts_trace) {
    if (!starts_trace) return SUCCESS;
    VORN_G(profiling) = VORN_INI_LONG("corvatide.enable_profiling") & 0xff;
    if (VORN_G(profiling) == 1) {
        VORN_G(profiling_interval) = request_profiling_interval();
        if (VORN_G(profiling_interval) == 0) VORN_G(profiling) = 0;
    }
    return SUCCESS;
}
