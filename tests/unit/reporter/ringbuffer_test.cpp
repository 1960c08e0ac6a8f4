/*
 * Exercises RingBuffer<int>, a queue of shared_ptr elements: capacity clamping, overflow that
 * drops the oldest element and counts it, pop and popMany waiting against steady_clock deadlines,
 * close waking blocked consumers, and ordering under concurrent producers. Each test builds its
 * own queue, so no state is shared between tests. The helpers item and soon supply fresh elements
 * and deadlines. The counters checked are pushed, overflowed, occupancy and largest.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reporter/ringbuffer_private.h"

namespace {

using Queue = RingBuffer<int>;
using Clock = std::chrono::steady_clock;

// The queue holds shared pointers, so every element is a fresh allocation, and tests read values
// back by dereferencing what pop hands out.
std::shared_ptr<int> item(int v) {
    return std::make_shared<int>(v);
}
// With no argument the deadline is the current time, so pop(soon()) hands out only what is already
// queued. The drain loops rely on it returning null once the queue is empty.
Clock::time_point soon(int ms = 0) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

// Requested sizes below 2 become 2 and those above 10000 become 10000. Pushing exactly `capacity`
// items overflows once because one slot stays empty. For example, requesting 5000 gives 5000
// pushes, 4999 held and 1 overflowed.
TEST(RingBuffer, CapacityIsClampedAndOneSlotStaysEmpty) {
    struct Case {
        size_t requested, capacity;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {5000, 5000}, {10000, 10000}, {50000, 10000}};
    for (const Case &c : cases) {
        Queue q(c.requested);
        EXPECT_EQ(c.capacity, q.capacity()) << c.requested;
        for (size_t i = 0; i < c.capacity; i++) q.push(item(static_cast<int>(i)));
        EXPECT_EQ(c.capacity - 1, q.occupancy()) << c.requested;
        EXPECT_EQ(1u, q.overflowed()) << c.requested;
        // Value 0 was the dropped element, so the oldest one left is 1.
        EXPECT_EQ(1, *q.pop(soon())) << "the oldest was dropped";
    }
}

TEST(RingBuffer, OverflowDropsTheOldestAndCounts) {
    Queue q(4);  // holds 3
    // Ten pushes into three usable slots leave 7, 8 and 9, and count 10 - 3 = 7 drops.
    for (int i = 0; i < 10; i++) q.push(item(i));
    EXPECT_EQ(10u, q.pushed());
    EXPECT_EQ(7u, q.overflowed());
    EXPECT_EQ(3u, q.largest());
    std::vector<int> got;
    while (auto v = q.pop(soon())) got.push_back(*v);
    EXPECT_EQ((std::vector<int>{7, 8, 9}), got);
    EXPECT_EQ(0u, q.occupancy());
    EXPECT_EQ(3u, q.largest()) << "largest is a high-water mark";
}

// Capacity 3 holds 2, so the third push drops the first element. Once the block ends, the queue's
// copy is its only strong reference, so the weak_ptr can expire only if the queue let that copy
// go.
TEST(RingBuffer, DroppedElementsAreReleased) {
    Queue q(3);
    std::weak_ptr<int> first;
    {
        auto p = item(1);
        first = p;
        // Moved rather than copied, so the test keeps no strong reference of its own.
        q.push(std::move(p));
    }
    q.push(item(2));
    q.push(item(3));
    EXPECT_TRUE(first.expired());
}

// An empty pop blocks at least until its deadline. A push from another thread ends the wait long
// before a 5 s deadline. A deadline already in the past returns null within about 20 ms.
TEST(RingBuffer, PopWaitsUntilTheDeadlineOrAPush) {
    Queue q(10);
    auto start = Clock::now();
    EXPECT_EQ(nullptr, q.pop(soon(50)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

    std::thread producer([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.push(item(5));
    });
    start = Clock::now();
    auto v = q.pop(soon(5000));
    // Joined before the ASSERT, so an early return never leaves the producer thread running.
    producer.join();
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(5, *v);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));

    start = Clock::now();
    EXPECT_EQ(nullptr, q.pop(Clock::now() - std::chrono::seconds(1))) << "a past deadline does not wait";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
}

// popMany takes what pop() would hand out one by one, in order, across the
// end of the slots, and no more than asked.
TEST(RingBuffer, PopManyTakesInOrderUpToTheLimit) {
    // popped_first advances the tail before the measured pushes. In AcrossTheEndOfTheSlots, three
    // items go in and out of six slots, so the five queued values 3 to 7 run past the last slot.
    struct Case {
        const char *name;
        int popped_first;  // taken one by one beforehand: moves the tail on
        int queued;
        size_t max;
        std::vector<int> want;
    } cases[] = {
        {"AllOfThem", 0, 3, 10, {0, 1, 2}},
        {"OnlyTheLimit", 0, 4, 2, {0, 1}},
        {"AcrossTheEndOfTheSlots", 3, 5, 10, {3, 4, 5, 6, 7}},
        {"NothingAskedFor", 0, 2, 0, {}},
    };
    for (const Case &c : cases) {
        Queue q(6);  // holds 5
        int next = 0;
        for (int i = 0; i < c.popped_first; i++) {
            q.push(item(next++));
            q.pop(soon());
        }
        for (int i = 0; i < c.queued; i++) q.push(item(next++));
        // The -1 sentinel in front shows that popMany appends after existing entries and leaves
        // them untouched.
        std::vector<std::shared_ptr<int>> out{item(-1)};  // appended to, not replaced
        EXPECT_EQ(c.want.size(), q.popMany(out, c.max, soon())) << c.name;
        std::vector<int> got;
        for (size_t i = 1; i < out.size(); i++) got.push_back(*out[i]);
        EXPECT_EQ(c.want, got) << c.name;
        EXPECT_EQ(-1, *out[0]) << c.name;
        // For example, OnlyTheLimit queues 4, takes 2 and leaves 2.
        EXPECT_EQ(c.queued - c.want.size(), q.occupancy()) << c.name;
    }
}

// On an empty queue popMany waits out the deadline and returns 0. When a single push arrives, it
// returns that one element instead of waiting to fill the limit of 5.
TEST(RingBuffer, PopManyWaitsForTheFirstElementOrTheDeadline) {
    Queue q(10);
    std::vector<std::shared_ptr<int>> out;
    auto start = Clock::now();
    EXPECT_EQ(0u, q.popMany(out, 5, soon(50)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

    std::thread producer([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.push(item(5));
    });
    EXPECT_EQ(1u, q.popMany(out, 5, soon(5000)));
    producer.join();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(5, *out[0]);

    q.push(item(6));
    q.close();
    // The element pushed before close is still counted as held, yet nothing is returned.
    EXPECT_EQ(0u, q.popMany(out, 5, soon(5000))) << "a closed queue hands out nothing";
}

// Close from another thread ends a pop blocked on a 5 s deadline well before it expires. After
// close, even an element pushed later is not popped.
TEST(RingBuffer, CloseWakesWaitersAndStopsConsumers) {
    Queue q(10);
    std::thread closer([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.close();
    });
    auto start = Clock::now();
    EXPECT_EQ(nullptr, q.pop(soon(5000)));
    closer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(q.isClosed());
    q.push(item(1));
    EXPECT_EQ(nullptr, q.pop(soon())) << "a closed queue hands out nothing";
}

// Four producers against one consumer: nothing is lost or duplicated while
// the queue has room, and the consumer sees each producer's order.
TEST(RingBuffer, ManyProducersOneConsumer) {
    // 4 × 20000 = 80000 pushes go into 10000 slots. Drops are possible if the consumer falls
    // behind, so the checks compare against pushed minus overflowed rather than against every
    // value.
    const int kProducers = 4, kEach = 20000;
    RingBuffer<int> q(10000);
    std::atomic<bool> done{false};
    std::vector<int> got;
    std::thread consumer([&] {
        while (true) {
            // The short deadline lets the consumer recheck `done` every 20 ms while the queue is
            // empty.
            auto v = q.pop(soon(20));
            if (v)
                got.push_back(*v);
            else if (done.load())
                break;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; i++) {
                q.push(item(p * kEach + i));
                // Yielding every 512 pushes gives the other threads a turn, so pushes from
                // different producers mix in the queue.
                if (i % 512 == 0) std::this_thread::yield();
            }
        });
    for (auto &t : producers) t.join();
    done = true;
    consumer.join();

    EXPECT_EQ(static_cast<uint64_t>(kProducers * kEach), q.pushed());
    EXPECT_EQ(static_cast<size_t>(kProducers * kEach) - q.overflowed(), got.size());
    std::vector<int> last(kProducers, -1);
    std::set<int> seen;
    for (int v : got) {
        EXPECT_TRUE(seen.insert(v).second) << "duplicate " << v;
        // Values are p * kEach + i, so integer division recovers the producer. For example, 45000
        // / 20000 = 2.
        int p = v / kEach;
        EXPECT_GT(v, last[p]) << "producer order";
        last[p] = v;
    }
}

}  // namespace
