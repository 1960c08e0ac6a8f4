// The profiler's clock: one thread per process that a profiled request arms
// at its start and disarms at its end, instead of a thread per request.
//
// All fields are guarded by `mutex`; the tick callback runs under it, so a
// request that disarms the clock knows no callback is running or will run.
// The state is per process: a forked child (a php-fpm worker) starts its own
// thread at its first arm and never touches its parent's record.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vorn/profiler.h"
#include "vorn/timing.h"

namespace {

struct ClockState {
    pid_t pid = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wakeup;
    bool stopping = false;
    bool armed = false;
    bool retry = false;            // raise the interrupt again soon, without a tick
    unsigned long generation = 0;  // changes at every arm: a new request starts a new count
    long interval_us = 0;
    vorn_profiler_tick_fn on_tick = nullptr;
    void *arg = nullptr;
};

// How soon a retry raises the interrupt again.
constexpr auto kRetryDelay = std::chrono::microseconds(1000);

// Owned by the thread that arms and stops the clock (the request thread).
ClockState *g_clock = nullptr;

void run(ClockState *clock) {
    std::unique_lock<std::mutex> lock(clock->mutex);
    while (!clock->stopping) {
        if (!clock->armed) {
            clock->wakeup.wait(lock);
            continue;
        }
        const unsigned long generation = clock->generation;
        const long interval = clock->interval_us;
        auto still_armed = [&] { return clock->armed && clock->generation == generation && !clock->stopping; };
        // The request took its first tick itself when it armed the clock;
        // every wait after it ends in one. A wait that overruns shortens the
        // next, so the ticks keep their average period.
        long wait = interval;
        while (still_armed()) {
            long started = vorn_span_start();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait);
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                if (now >= deadline) break;
                auto until = clock->retry ? std::min(deadline, now + kRetryDelay) : deadline;
                // Wakes at the deadline, at a retry's time, or when notified
                // (disarmed, re-armed, stopped or a retry asked for).
                if (clock->wakeup.wait_until(lock, until) == std::cv_status::timeout && clock->retry &&
                    until < deadline) {
                    clock->retry = false;
                    clock->on_tick(clock->arg, 0);
                }
                if (!still_armed()) break;
            }
            if (!still_armed()) break;
            clock->on_tick(clock->arg, 1);
            wait = interval + wait + started - vorn_span_start();
            if (wait < 0) wait = 1;
        }
    }
}

}  // namespace

int vorn_profiler_clock_arm(long interval_us, vorn_profiler_tick_fn on_tick, void *arg) {
    if (interval_us <= 0 || !on_tick) return -1;
    if (!g_clock || g_clock->pid != getpid()) {
        auto *clock = new ClockState();
        clock->pid = getpid();
        try {
            clock->thread = std::thread(run, clock);
        } catch (...) {
            delete clock;
            return -1;
        }
        g_clock = clock;
    }
    {
        std::lock_guard<std::mutex> lock(g_clock->mutex);
        g_clock->armed = true;
        g_clock->retry = false;
        g_clock->generation++;
        g_clock->interval_us = interval_us;
        g_clock->on_tick = on_tick;
        g_clock->arg = arg;
    }
    g_clock->wakeup.notify_all();
    return 0;
}

void vorn_profiler_clock_disarm(void) {
    if (!g_clock || g_clock->pid != getpid()) return;
    {
        std::lock_guard<std::mutex> lock(g_clock->mutex);
        g_clock->armed = false;
    }
    g_clock->wakeup.notify_all();
}

void vorn_profiler_clock_retry(void) {
    if (!g_clock || g_clock->pid != getpid()) return;
    {
        std::lock_guard<std::mutex> lock(g_clock->mutex);
        if (!g_clock->armed || g_clock->retry) return;
        g_clock->retry = true;
    }
    g_clock->wakeup.notify_all();
}

void vorn_profiler_clock_stop(void) {
    if (!g_clock || g_clock->pid != getpid()) return;
    {
        std::lock_guard<std::mutex> lock(g_clock->mutex);
        g_clock->stopping = true;
        g_clock->armed = false;
    }
    g_clock->wakeup.notify_all();
    g_clock->thread.join();
    delete g_clock;
    g_clock = nullptr;
}
