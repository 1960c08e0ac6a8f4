// The profiler's interval of a request. Request thread only.
#include "profiler/profiler.h"

#include <cstdint>

#include "vorn/span.h"

namespace {

constexpr int kMinProfilingIntervalUs = 20000;

}  // namespace

int php_vorn_profiler_request_interval(void) {
    zend_long interval = vorn_get_profiling_interval();
    if (interval == -1) interval = VORN_INI_LONG("corvatide.profiling_interval");
    if (interval == 0) return 0;
    if (interval < kMinProfilingIntervalUs / 1000) return kMinProfilingIntervalUs;
    // An absurd setting must not overflow the microseconds.
    if (interval > INT32_MAX / 1000) return INT32_MAX / 1000 * 1000;
    return static_cast<int>(interval * 1000);
}
