// The profiler thread and the clock, driven from several threads as the
// request thread and the clock drive them. Built with the sanitizers these
// catch races on the queue and the clock's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "profiler/profiler_fixture.h"
#include "support/child_process.h"
#include "vorn/profiler.h"
#include "vorn/timing.h"

namespace {

// A reporter counting what reaches the profiling channel. The profiler
// thread is its only sender.
// While `hold` is set, a send waits: the profiler thread then takes nothing
// from the queue, which fills up.
struct Capture {
    static std::atomic<int> profiling;
    static std::atomic<bool> hold;
    static int send(void *, int channel, const char *, size_t length) {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (channel == VORN_CHANNEL_PROFILING) profiling++;
        return static_cast<int>(length);
    }
};
std::atomic<int> Capture::profiling{0};
std::atomic<bool> Capture::hold{false};
vorn_reporter_t capture_record;

void install_capture() {
    install_reporter(&capture_record, Capture::send);
}

void wait_ready() {
    for (int tries = 0; tries < 5000 && !vorn_profiler_ready(); tries++) vorn_timer_tool_wait(1000);
    ASSERT_EQ(vorn_profiler_ready(), 1);
}

}  // namespace

TEST(ProfilerThread, SendsEachRequestsSpanAndDrainsBeforeStopping) {
    in_child([] {
        install_capture();
        EXPECT_EQ(vorn_profiler_ready(), 0) << "no thread yet";
        ASSERT_EQ(vorn_profiler_start(), 0);
        wait_ready();
        // Two request threads, one after the other as a process's requests
        // come (the profiler groups one request at a time), against the
        // profiler thread.
        for (uint8_t request = 1; request <= 2; request++) {
            std::thread worker([request] {
                vorn_metadata_t context = request_context(request);
                vorn_context_set(&context);
                for (int tick = 1; tick <= 50; tick++) {
                    vorn_profiler_snapshot *s = nullptr;
                    vorn_profiler_add_snapshot_frame(&s, tick, tick % 2 ? "a" : "b", nullptr, nullptr, 0,
                                                     VORN_PROFILER_FRAME_INTERNAL);
                    vorn_profiler_add_snapshot_frame(&s, tick, "main", nullptr, nullptr, 0,
                                                     VORN_PROFILER_FRAME_INTERNAL);
                    while (vorn_profiler_add(s) != 0) {
                        // A full queue drops the sample; take it again.
                        s = nullptr;
                        vorn_profiler_add_snapshot_frame(&s, tick, "main", nullptr, nullptr, 0,
                                                         VORN_PROFILER_FRAME_INTERNAL);
                    }
                }
                while (vorn_profiler_notify_done(&context, 51, "svc", 20000) != 0) {
                }
            });
            worker.join();
        }
        vorn_profiler_terminate();
        vorn_profiler_join();
        // Per request at least its entry and exit and one info event.
        EXPECT_GE(Capture::profiling.load(), 6);
        EXPECT_EQ(vorn_profiler_ready(), 0);
        EXPECT_EQ(vorn_profiler_notify_done(nullptr, 1, nullptr, 20000), 0) << "no thread: nothing to wait for";
    });
}

TEST(ProfilerThread, AFullQueueRefusesAndTheMarkerWaitsForRoom) {
    in_child([] {
        install_capture();
        ASSERT_EQ(vorn_profiler_start(), 0);
        wait_ready();
        auto one_frame = [](int tick) {
            vorn_profiler_snapshot *s = nullptr;
            vorn_profiler_add_snapshot_frame(&s, tick, "main", nullptr, nullptr, 0, VORN_PROFILER_FRAME_INTERNAL);
            return s;
        };
        // A first request's span keeps the profiler thread in its send.
        Capture::hold = true;
        vorn_metadata_t first = request_context(1);
        vorn_context_set(&first);
        ASSERT_EQ(vorn_profiler_add(one_frame(1)), 0);
        ASSERT_EQ(vorn_profiler_notify_done(&first, 2, nullptr, 20000), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        vorn_metadata_t second = request_context(2);
        vorn_context_set(&second);
        int queued = 0;
        while (vorn_profiler_add(one_frame(queued + 1)) == 0) queued++;
        EXPECT_EQ(queued, VORN_PROFILER_QUEUE_CAPACITY - 1);
        EXPECT_EQ(vorn_profiler_ready(), 0);
        EXPECT_EQ(vorn_profiler_add(nullptr), -1);

        // The marker waits until the thread makes room again.
        std::thread release([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Capture::hold = false;
        });
        EXPECT_EQ(vorn_profiler_notify_done(&second, queued + 1, nullptr, 20000), 0);
        release.join();
        vorn_profiler_terminate();
        vorn_profiler_join();
        // Both spans: entry, info, exit; the second's stack never changes,
        // but its 3000th sample filled the list and stays a sample of its own.
        EXPECT_EQ(Capture::profiling.load(), 3 + 4);
    });
}

TEST(ProfilerClock, TicksAtItsIntervalUntilDisarmed) {
    std::atomic<int> ticks{0};
    auto on_tick = [](void *arg, int is_tick) { static_cast<std::atomic<int> *>(arg)->fetch_add(is_tick ? 1 : 1000); };
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(vorn_profiler_clock_arm(2000, on_tick, &ticks), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vorn_profiler_clock_disarm();
    auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    int armed = ticks.load();
    // Never ahead of the clock. A busy shared machine may delay the thread,
    // so below the period's count only "it ticks" is certain.
    EXPECT_GE(armed, 3);
    EXPECT_LE(armed, elapsed_us / 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), armed) << "no tick after disarm";

    // A retry comes about a millisecond later, without a tick (counted 1000
    // by on_tick here).
    std::atomic<int> retried{0};
    ASSERT_EQ(vorn_profiler_clock_arm(1000000, on_tick, &retried), 0);
    vorn_profiler_clock_retry();
    for (int waited = 0; waited < 2000 && retried.load() == 0; waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(retried.load(), 1000);
    vorn_profiler_clock_disarm();
    vorn_profiler_clock_retry();  // not armed: nothing

    // Re-armed by the next request with its own counter.
    std::atomic<int> next{0};
    ASSERT_EQ(vorn_profiler_clock_arm(5000, on_tick, &next), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    vorn_profiler_clock_stop();
    EXPECT_GE(next.load(), 1);
    EXPECT_EQ(ticks.load(), armed);
    EXPECT_EQ(vorn_profiler_clock_arm(0, on_tick, &next), -1);
}
