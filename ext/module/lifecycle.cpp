// The feature table and the walks over it. The order is the one request
// start-up has always followed; each row says what holds it in place.
#include "module/lifecycle.h"

#include <cstddef>

#include "laravel/laravel.h"
#include "module/startup.h"
#include "profiler/profiler.h"
#include "request/request.h"
#include "request/server_cache.h"
#include "wrap/wrap.h"

namespace {

const php_vorn_feature kFeatures[] = {
    // First: requests read their server variables through it even when the
    // library stays uninitialised (an invalid "corvatide.tracing"), so it
    // starts before the start-up gates of the next row.
    {"request data cache", php_vorn_server_cache_module_start, nullptr, php_vorn_server_cache_request_start,
     php_vorn_release_server_cache},
    // The CLI gate and the tracing-mode check stop start-up here; then the
    // core library, the status event and trigger tracing. Per request: the
    // request's own service name, which every event and span carries.
    {"module", php_vorn_library_start, php_vorn_library_end, php_vorn_service_name_request_start,
     php_vorn_service_name_request_end},
    // The next two prepare what the entry event and the traced start read,
    // so they start before the request's trace does.
    {"function wrapping", nullptr, nullptr, php_vorn_wrap_request_start, nullptr},
    {"profiler", nullptr, nullptr, php_vorn_profiler_request_start, nullptr},
    // Starts the request's trace; ends it before the service name and the
    // server variables it reads are released.
    {"request tracing", nullptr, php_vorn_request_module_end, php_vorn_request_start, php_vorn_request_end},
    // Detection runs once the script does; its fields start after the trace.
    {"Laravel", nullptr, nullptr, php_vorn_laravel_request_start, nullptr},
};

constexpr size_t kFeatureCount = sizeof(kFeatures) / sizeof(kFeatures[0]);

// How many rows module start-up reached (the one that stopped it included):
// only those end. Written at module start, read at module end, main thread.
size_t started_features = 0;

}  // namespace

void php_vorn_features_module_start(void) {
    started_features = 0;
    for (const php_vorn_feature &feature : kFeatures) {
        started_features++;
        if (feature.module_start && feature.module_start() == VORN_START_STOP) return;
    }
}

void php_vorn_features_module_end(void) {
    for (size_t at = started_features; at > 0; at--) {
        const php_vorn_feature &feature = kFeatures[at - 1];
        if (feature.module_end) feature.module_end();
    }
    started_features = 0;
}

zend_result php_vorn_features_request_start(bool starts_trace) {
    for (const php_vorn_feature &feature : kFeatures) {
        if (feature.request_start && feature.request_start(starts_trace) == FAILURE) return FAILURE;
    }
    return SUCCESS;
}

void php_vorn_features_request_end(void) {
    for (size_t at = kFeatureCount; at > 0; at--) {
        const php_vorn_feature &feature = kFeatures[at - 1];
        if (feature.request_end) feature.request_end();
    }
}
