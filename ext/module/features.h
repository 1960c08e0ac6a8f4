/* The features of the extension in the order the module hooks start them,
 * and the walks over that table. End steps run in the reverse order: a
 * feature ends before the features it started after (and reads from) end.
 * Why each feature sits where it does is written beside its row.
 *
 * The request walks are expanded when they are compiled, into direct calls
 * of the steps, which are inline where they are small: request start-up and
 * shut-down cost what they did when the hooks set every field themselves.
 * Included by the module hooks only (module.cpp). */
#ifndef PHP_CORVATIDE_FEATURES_H
#define PHP_CORVATIDE_FEATURES_H

#include <cstddef>
#include <iterator>
#include <utility>

#include "errors/errors.h"
#include "laravel/laravel.h"
#include "module/lifecycle.h"
#include "module/startup.h"
#include "profiler/profiler.h"
#include "request/filtering.h"
#include "request/request.h"
#include "request/server_cache.h"
#include "wrap/wrap.h"

inline constexpr php_vorn_feature kVornFeatures[] = {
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
    // Errors are reported once the library runs (the start-up gates of the
    // row above stop start-up before it); its callback is put back after
    // every later feature has ended.
    {"error reporting", php_vorn_errors_module_start, php_vorn_errors_module_end, nullptr, nullptr},
    // Per-request settings of the profiler: they start before the request's
    // trace, whose traced start already reads them (it keeps the profile
    // context).
    {"profiler", nullptr, nullptr, php_vorn_profiler_request_start, nullptr},
    // Starts the request's trace; ends it before the service name and the
    // server variables it reads are released.
    {"request tracing", nullptr, php_vorn_transaction_settings_destroy, php_vorn_request_start, php_vorn_request_end},
    // Samples the request's stack while its trace runs: it arms after the
    // trace has started (only traced requests are profiled) and ends before
    // the trace does, queueing the request's end marker while the profile
    // context and the service name are still there.
    {"profiler sampling", php_vorn_profiler_module_start, php_vorn_profiler_module_end,
     php_vorn_profiler_sampling_start, php_vorn_profiler_sampling_end},
    // Replaces the wrapped handlers once, after the library has started
    // (under the CLI gate nothing is replaced) and before any script is
    // compiled. Per request it follows the trace's start, which decides
    // whether the traced groups act; its end comes before the trace's, so no
    // wrapped call of the trace's end is traced.
    {"function wrapping", php_vorn_wrap_module_start, php_vorn_wrap_module_end, php_vorn_wrap_request_start,
     php_vorn_wrap_request_end},
    // Makes the compiler rewrite the hooked functions at module start-up,
    // before any script compiles. Per request it follows the trace's start
    // (its spans belong to the trace) and ends first, closing the spans left
    // open while the trace still runs.
    {"Laravel", php_vorn_laravel_module_start, php_vorn_laravel_module_end, php_vorn_laravel_request_start,
     php_vorn_laravel_request_end},
};

inline constexpr size_t kVornFeatureCount = std::size(kVornFeatures);

/* Module start-up: each feature's module start in order, until one stops
 * start-up. Returns how many features it reached, for the module end walk. */
inline size_t php_vorn_features_module_start(void) {
    size_t reached = 0;
    for (const php_vorn_feature &feature : kVornFeatures) {
        reached++;
        if (feature.module_start && feature.module_start() == VORN_START_STOP) break;
    }
    return reached;
}

/* Module shut-down: the module ends of the `reached` first features, in
 * reverse order. */
inline void php_vorn_features_module_end(size_t reached) {
    for (size_t at = reached; at > 0; at--) {
        if (kVornFeatures[at - 1].module_end) kVornFeatures[at - 1].module_end();
    }
}

namespace vorn_lifecycle {

template <size_t I>
inline bool request_start_step(bool starts_trace) {
    constexpr auto step = kVornFeatures[I].request_start;
    if constexpr (step == nullptr) {
        return true;
    } else {
        return step(starts_trace) == SUCCESS;
    }
}

template <size_t... I>
inline zend_result request_start_walk(bool starts_trace, std::index_sequence<I...>) {
    return (request_start_step<I>(starts_trace) && ...) ? SUCCESS : FAILURE;
}

template <size_t I>
inline void request_end_step(void) {
    constexpr auto step = kVornFeatures[kVornFeatureCount - 1 - I].request_end;
    if constexpr (step != nullptr) step();
}

template <size_t... I>
inline void request_end_walk(std::index_sequence<I...>) {
    (request_end_step<I>(), ...);
}

}  // namespace vorn_lifecycle

/* Request start-up: each feature's request start in order, until one fails. */
inline zend_result php_vorn_features_request_start(bool starts_trace) {
    return vorn_lifecycle::request_start_walk(starts_trace, std::make_index_sequence<kVornFeatureCount>{});
}

/* Request shut-down: every feature's request end, in reverse order. */
inline void php_vorn_features_request_end(void) {
    vorn_lifecycle::request_end_walk(std::make_index_sequence<kVornFeatureCount>{});
}

#endif /* PHP_CORVATIDE_FEATURES_H */
