// The process's profiler thread and the general queue that feeds it.
//
// Request threads push snapshots into the general queue (a bounded ring
// under `mutex`); the profiler thread pops them, groups them per request in
// its own context queue and sends a request's span when its end marker
// arrives. The state is created per process: a forked child finds the
// parent's record with no thread behind it and starts afresh (the parent's
// record is left alone, its lock may have been held at the fork).
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "profiler/profiler_private.h"
#include "vorn/reporter.h"
#include "vorn/timing.h"

namespace {

struct ProfilerState {
    pid_t pid = 0;
    std::thread thread;
    std::mutex mutex;  // guards the ring indices and `terminating`
    std::condition_variable wakeup;
    vorn_profiler_snapshot *ring[VORN_PROFILER_QUEUE_CAPACITY] = {};
    int head = 0;  // next to take
    int tail = 0;  // next to fill
    bool terminating = false;
    std::atomic<bool> initialized{false};
    std::atomic<bool> finished{false};  // the thread has left its loop
    // Profiler thread only.
    vorn_profiler_context_queue context = {};
};

// Written by the thread that starts or stops the profiler (the engine's main
// or request thread); read by request threads.
std::atomic<ProfilerState *> g_state{nullptr};

ProfilerState *current() {
    ProfilerState *state = g_state.load(std::memory_order_acquire);
    return state && state->pid == getpid() ? state : nullptr;
}

bool full(const ProfilerState &state) {
    return (state.tail + 1) % VORN_PROFILER_QUEUE_CAPACITY == state.head;
}

int raw_send(void *, int channel, const char *data, size_t length) {
    return vorn_raw_send(channel, data, length);
}

// Waits for the next snapshot. After vorn_profiler_terminate it still hands
// out what is queued (a request's last span is sent before the process
// ends) and returns nullptr once the queue is empty.
vorn_profiler_snapshot *next_snapshot(ProfilerState &state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.wakeup.wait(lock, [&] { return state.head != state.tail || state.terminating; });
    if (state.head == state.tail) return nullptr;
    vorn_profiler_snapshot *snapshot = state.ring[state.head];
    state.ring[state.head] = nullptr;
    state.head = (state.head + 1) % VORN_PROFILER_QUEUE_CAPACITY;
    return snapshot;
}

void run(ProfilerState *state) {
    while (vorn_profiler_snapshot *snapshot = next_snapshot(*state)) {
        if (_vorn_profiler_assign_snapshot(&state->context, snapshot)) {
            _vorn_profiler_process_span(&state->context, raw_send, nullptr);
        }
    }
    state->initialized.store(false, std::memory_order_release);
    state->finished.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(state->mutex);
    for (; state->head != state->tail; state->head = (state->head + 1) % VORN_PROFILER_QUEUE_CAPACITY) {
        vorn_profiler_snapshot_free(state->ring[state->head]);
        state->ring[state->head] = nullptr;
    }
    for (int k = 0; k < state->context.count; k++) vorn_profiler_snapshot_free(state->context.entries[k]);
    state->context.count = 0;
}

}  // namespace

int vorn_profiler_add(vorn_profiler_snapshot *snapshot) {
    if (!snapshot) return -1;
    ProfilerState *state = current();
    if (!state || !state->initialized.load(std::memory_order_acquire)) {
        vorn_profiler_snapshot_free(snapshot);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!full(*state) && !state->terminating) {
            state->ring[state->tail] = snapshot;
            state->tail = (state->tail + 1) % VORN_PROFILER_QUEUE_CAPACITY;
            snapshot = nullptr;
        }
    }
    if (snapshot) {
        vorn_profiler_snapshot_free(snapshot);
        return -1;
    }
    state->wakeup.notify_one();
    return 0;
}

int vorn_profiler_ready(void) {
    ProfilerState *state = current();
    if (!state || !state->initialized.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return full(*state) || state->terminating ? 0 : 1;
}

int vorn_profiler_notify_done(const vorn_metadata_t *context, int ticks, const char *service, int interval) {
    ProfilerState *state = current();
    if (!state) return 0;  // no thread to wait for: nothing was sampled either
    vorn_profiler_snapshot *marker = _vorn_profiler_new_snapshot(VORN_PROFILER_MARKER, ticks, context);
    if (service) marker->service = strdup(service);
    marker->interval = interval;
    while (!vorn_profiler_ready()) {
        // A stopped thread never makes room: the marker has nowhere to go.
        if (state->finished.load(std::memory_order_acquire)) {
            vorn_profiler_snapshot_free(marker);
            return 0;
        }
        vorn_timer_tool_wait(10);
    }
    return vorn_profiler_add(marker);
}

int vorn_profiler_start(void) {
    if (current()) return 0;
    auto *state = new ProfilerState();
    state->pid = getpid();
    // The queue exists with the record: a request may queue snapshots before
    // the new thread first runs (it may wait longer than a short request).
    state->initialized.store(true, std::memory_order_release);
    try {
        state->thread = std::thread(run, state);
    } catch (...) {
        delete state;
        return -1;
    }
    // The record of a parent process (after a fork) is left behind.
    g_state.store(state, std::memory_order_release);
    return 0;
}

void vorn_profiler_terminate(void) {
    ProfilerState *state = current();
    if (!state) return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->terminating = true;
    }
    state->wakeup.notify_all();
}

void vorn_profiler_join(void) {
    ProfilerState *state = current();
    if (!state) return;
    if (state->thread.joinable()) state->thread.join();
    g_state.store(nullptr, std::memory_order_release);
    delete state;
}
