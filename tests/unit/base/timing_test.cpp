/*
 * Checks that the span clock is CLOCK_MONOTONIC in microseconds and that vorn_timer_tool_wait
 * blocks at least as long as asked. The wait must stay under half a second beyond that, and zero
 * or negative waits must return at once.
 */
#include "vorn/timing.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace {

TEST(Timing, SpanClockIsMonotonicMicroseconds) {
    struct timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    long start = vorn_span_start();
    long previous = start;
    for (int i = 0; i < 1000; ++i) {
        long now = vorn_span_stop();
        ASSERT_GE(now, previous);
        previous = now;
    }
    struct timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Same clock and unit as CLOCK_MONOTONIC read around it.
    EXPECT_GE(start, before.tv_sec * 1000000L + before.tv_nsec / 1000);
    EXPECT_LE(previous, after.tv_sec * 1000000L + after.tv_nsec / 1000);
}

TEST(Timing, WaitBlocksAtLeastTheGivenMicroseconds) {
    for (long wait : {1500L, 20000L}) {
        long start = vorn_span_start();
        vorn_timer_tool_wait(wait);
        long waited = vorn_span_stop() - start;
        EXPECT_GE(waited, wait);
        // The upper bound is loose so that a busy machine does not fail the test.
        EXPECT_LT(waited, wait + 500000) << "far longer than asked";
    }
}

TEST(Timing, NonPositiveWaitReturnsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    vorn_timer_tool_wait(0);
    timerToolWait(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
