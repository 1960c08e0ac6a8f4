// Sampling the request's own stack at the engine's cooperative interrupt.
//
// The clock thread only counts a tick and raises EG(vm_interrupt); the
// engine then calls vorn_profiler_interrupt on the request thread, which
// reads the stack there (the stack belongs to the request thread alone).
// No PHP code runs and nothing can bail out while the stack is copied.
#include <cstring>

#include "profiler/profiler.h"
#include "vorn/profiler.h"

namespace {

constexpr char kWrapperPrefix[] = "_vorn_";

// The interrupt function found at module start: called after ours, so
// another extension's interrupt (a timer, another profiler) keeps working.
void (*previous_interrupt)(zend_execute_data *execute_data) = nullptr;

// Request thread: whether the clock is armed for the current request.
bool sampling = false;

// The clock's thread, under the clock's lock.
void on_tick(void *, int is_tick) {
    if (is_tick) VORN_G(profiler_ticks).fetch_add(1, std::memory_order_relaxed);
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

void vorn_profiler_interrupt(zend_execute_data *execute_data) {
    // A pending tick that could not be used (no function on the stack yet:
    // the engine checks once as the main script starts; or the queue full)
    // is tried again a millisecond later, as it would be at the next call.
    // Not at once: raising the interrupt here would bring the engine straight
    // back, at the same place.
    if (sampling && vorn_profiler_do(execute_data ? execute_data : EG(current_execute_data)) != 0 &&
        VORN_G(profiler_last_tick) < VORN_G(profiler_ticks).load(std::memory_order_relaxed)) {
        vorn_profiler_clock_retry();
    }
    if (previous_interrupt) previous_interrupt(execute_data);
}

}  // namespace

int vorn_profiler_report_snapshot(int tick, zend_execute_data *execute_data) {
    vorn_profiler_snapshot *snapshot = nullptr;
    bool named_seen = false;
    for (zend_execute_data *ex = execute_data; ex; ex = ex->prev_execute_data) {
        zend_function *func = ex->func;
        if (!func) continue;
        const zend_string *name = func->common.function_name;
        if (name && std::strncmp(ZSTR_VAL(name), kWrapperPrefix, sizeof(kWrapperPrefix) - 1) == 0) continue;
        // Top-level code counts only below a named function (an include
        // from a function), not as the innermost frames of a script.
        if (!name && !named_seen) continue;
        if (name) named_seen = true;
        const char *function = name ? ZSTR_VAL(name) : nullptr;
        const char *class_name = func->common.scope ? ZSTR_VAL(func->common.scope->name) : nullptr;
        if (func->type != ZEND_USER_FUNCTION) {
            if (!function && !class_name) continue;
            vorn_profiler_add_snapshot_frame(&snapshot, tick, function, class_name, nullptr, 0,
                                             VORN_PROFILER_FRAME_INTERNAL);
            continue;
        }
        const char *file = func->op_array.filename ? ZSTR_VAL(func->op_array.filename) : nullptr;
        int line = ex->opline ? static_cast<int>(ex->opline->lineno) : 0;
        if (!function && !class_name && !file && line == 0) continue;
        vorn_profiler_add_snapshot_frame(&snapshot, tick, function, class_name, file, line, VORN_PROFILER_FRAME_USER);
    }
    return vorn_profiler_add(snapshot);
}

int vorn_profiler_do(zend_execute_data *execute_data) {
    int ticks = VORN_G(profiler_ticks).load(std::memory_order_relaxed);
    if (VORN_G(profiler_last_tick) >= ticks || !vorn_profiler_ready()) return 1;
    if (vorn_profiler_report_snapshot(VORN_G(profiler_last_tick) + 1, execute_data) != 0) return 1;
    VORN_G(profiler_last_tick) = ticks;
    return 0;
}

php_vorn_start_result php_vorn_profiler_module_start(void) {
    previous_interrupt = zend_interrupt_function;
    zend_interrupt_function = vorn_profiler_interrupt;
    return VORN_START_NEXT;
}

void php_vorn_profiler_module_end(void) {
    vorn_profiler_clock_stop();
    vorn_profiler_terminate();
    vorn_profiler_join();
    if (zend_interrupt_function == vorn_profiler_interrupt) zend_interrupt_function = previous_interrupt;
}

zend_result php_vorn_profiler_sampling_start(bool starts_trace) {
    sampling = false;
    if (!starts_trace || !VORN_G(tracing) || VORN_G(profiling) != 1) return SUCCESS;
    // The profiler thread and the clock exist once per process, started by
    // the first profiled request (so never in a php-fpm master).
    if (vorn_profiler_start() != 0) return SUCCESS;
    VORN_G(profiler_ticks).store(1, std::memory_order_relaxed);
    VORN_G(profiler_last_tick) = 0;
    if (vorn_profiler_clock_arm(VORN_G(profiling_interval), on_tick, nullptr) != 0) return SUCCESS;
    sampling = true;
    // Tick 1 is due now: the first function the script enters takes it.
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
    return SUCCESS;
}

void php_vorn_profiler_sampling_end(void) {
    if (!sampling) return;
    vorn_profiler_clock_disarm();
    sampling = false;
    int ticks = VORN_G(profiler_ticks).load(std::memory_order_relaxed);
    while (vorn_profiler_notify_done(&VORN_G(profile_context), ticks, VORN_G(request_service_name),
                                     VORN_G(profiling_interval)) != 0) {
    }
}
