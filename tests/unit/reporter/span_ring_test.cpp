/*
 * Tests SpanRing, a ring of SpanRecord slots. Each field of a pushed span comes back from pop, and
 * texts too long for a slot come back whole from a heap spill that the popper frees. Pushes with
 * an unknown type are refused, overflow drops the oldest span, and concurrent pushers lose nothing
 * while the ring has room. Every pop goes through take, which copies the record into plain values
 * and releases its spill.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reporter/span_ring_private.h"

namespace {

using corvatide::kSpanTypeHttp;
using corvatide::kSpanTypePlain;
using corvatide::SpanRecord;
using corvatide::SpanRing;

// A popped span as plain values; frees what the slot spilled.
struct Taken {
    int type = -1, status = 0;
    int64_t duration = 0;
    bool has_error = false;
    std::string service, transaction, method;
};
// Returns false on an empty ring. On success the texts are copied into std::string members before
// std::free releases the spill, so nothing in `out` points into freed memory.
bool take(SpanRing &ring, Taken &out) {
    SpanRecord record;
    if (!ring.pop(record)) return false;
    out = {record.type,          record.status,        record.duration_us, record.has_error,
           record.serviceName(), record.transaction(), record.method()};
    std::free(record.spill);
    return true;
}

// The cases show the following. An HTTP span keeps its method, while a plain span reads back an
// empty method. Null texts read back as empty strings. A 300-character service and a 255-character
// transaction survive whole.
TEST(SpanRing, KeepsEachFieldAndTextOfTheSpan) {
    const std::string name255(255, 't'), long_service(300, 's');
    struct Case {
        int type;
        const char *service, *transaction, *method;
        int status;
        bool has_error;
        Taken expected;
    } cases[] = {
        {kSpanTypeHttp,
         "shop",
         "checkout",
         "POST",
         503,
         true,
         {kSpanTypeHttp, 503, 7, true, "shop", "checkout", "POST"}},
        {kSpanTypePlain, "shop", "batch", "GET", 200, true, {kSpanTypePlain, 200, 7, true, "shop", "batch", ""}},
        {kSpanTypeHttp, nullptr, nullptr, nullptr, 0, false, {kSpanTypeHttp, 0, 7, false, "", "", ""}},
        // Too long for a slot: the texts go to the heap, whole.
        {kSpanTypeHttp,
         long_service.c_str(),
         name255.c_str(),
         "GET",
         200,
         false,
         {kSpanTypeHttp, 200, 7, false, long_service, name255, "GET"}},
    };
    for (const Case &c : cases) {
        // A fresh ring per case, so the final take must find it empty again: one push yields
        // exactly one record.
        SpanRing ring(4);
        ASSERT_TRUE(ring.push(c.type, c.service, c.transaction, 7, c.status, c.method, c.has_error));
        Taken got;
        ASSERT_TRUE(take(ring, got));
        EXPECT_EQ(c.expected.type, got.type);
        EXPECT_EQ(c.expected.status, got.status);
        EXPECT_EQ(7, got.duration);
        EXPECT_EQ(c.expected.has_error, got.has_error);
        EXPECT_EQ(c.expected.service, got.service);
        EXPECT_EQ(c.expected.transaction, got.transaction);
        EXPECT_EQ(c.expected.method, got.method);
        EXPECT_FALSE(take(ring, got));
    }
    SpanRing ring(4);
    // A refused push returns false and queues nothing, which the occupancy check confirms.
    EXPECT_FALSE(ring.push(2, "shop", "tx", 1, 200, "GET", false)) << "unknown type";
    EXPECT_EQ(0u, ring.occupancy());
}

TEST(SpanRing, OverflowDropsTheOldestAndCounts) {
    // Four pushes into three usable slots drop the first span, which is the one whose
    // 500-character transaction went to the heap.
    SpanRing ring(4);  // holds 3
    const std::string spilled(500, 'x');
    ASSERT_TRUE(ring.push(kSpanTypePlain, "s", spilled.c_str(), 0, 0, nullptr, false));
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(ring.push(kSpanTypePlain, "s", std::to_string(i).c_str(), i, 0, "", false));
    EXPECT_EQ(3u, ring.occupancy());
    EXPECT_EQ(1u, ring.overflowed());
    EXPECT_EQ(4u, ring.pushed());
    // What remains comes out in push order: 1, 2, 3.
    for (int i = 1; i <= 3; i++) {
        Taken got;
        ASSERT_TRUE(take(ring, got));
        EXPECT_EQ(std::to_string(i), got.transaction);
    }
    // Spans still queued when the ring goes are freed with it (the sanitizer
    // build sees a leak otherwise).
    ASSERT_TRUE(ring.push(kSpanTypePlain, "s", spilled.c_str(), 0, 0, nullptr, false));
}

// Four threads push durations t * 1000 + i, covering 0 to 3999 once each. The ring has room for
// all 4000, so the sum detects any loss or duplication and overflowed must stay 0.
TEST(SpanRing, ConcurrentPushersLoseNothingThatFits) {
    SpanRing ring(10000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&ring, t] {
            for (int i = 0; i < 1000; i++) ring.push(kSpanTypeHttp, "shop", "tx", t * 1000 + i, 200, "GET", false);
        });
    int64_t sum = 0;
    size_t taken = 0;
    Taken got;
    // Busy-polls without a deadline, because take returns at once on an empty ring.
    while (taken < 4000) {
        if (take(ring, got)) {
            EXPECT_EQ("tx", got.transaction);
            sum += got.duration;
            taken++;
        }
    }
    for (std::thread &thread : threads) thread.join();
    // 0 + 1 + ... + 3999 = 3999 × 4000 / 2 = 7998000.
    EXPECT_EQ(int64_t{3999} * 4000 / 2, sum);
    EXPECT_EQ(0u, ring.overflowed());
}

}  // namespace
