/*
 * Tests the token bucket. Each test builds a bucket with a chosen fill level, capacity, rate and
 * age of its last refill, then calls vorn_bucket_update_available to refill it or
 * vorn_bucket_consume to take a token. Consuming refills first and then takes whole tokens only.
 * Elapsed time comes from vorn_bucket_timedelta in microseconds against the wall clock, so timings
 * are checked to within 0.05 s.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include "vorn/settings.h"

namespace {

// A bucket whose last refill was `seconds_ago` (negative: in the future).
vorn_bucket_t bucket(float available, double capacity, double tokens_per_second, double seconds_ago) {
    vorn_bucket_t b{};
    b.available = available;
    b.capacity = capacity;
    // The bucket counts its rate per microsecond: 1 token/s is stored as 1e-6, so 2.5 s (2500000
    // µs) later it has gained 2.5 tokens.
    b.rate = tokens_per_second / 1e6;
    gettimeofday(&b.last_update, nullptr);
    // The shift is done on one microsecond count and then split back, so tv_usec never goes
    // negative or past a second whichever way the time moves.
    int64_t micros = static_cast<int64_t>(b.last_update.tv_sec) * 1000000 + b.last_update.tv_usec -
                     static_cast<int64_t>(seconds_ago * 1e6);
    b.last_update.tv_sec = micros / 1000000;
    b.last_update.tv_usec = micros % 1000000;
    return b;
}

double seconds_since(const struct timeval &tv) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return vorn_bucket_timedelta(tv.tv_sec, tv.tv_usec, now.tv_sec, now.tv_usec) / 1e6;
}

TEST(TokenBucket, TimedeltaIsInMicroseconds) {
    // 12.25 s minus 10.5 s is 1.75 s, or 1750000 µs; swapping the ends gives the negative value.
    EXPECT_EQ(1750000, vorn_bucket_timedelta(10, 500000, 12, 250000));
    EXPECT_EQ(-1750000, vorn_bucket_timedelta(12, 250000, 10, 500000));
    EXPECT_EQ(0, vorn_bucket_timedelta(5, 7, 5, 7));
    // 4000000000 s is past the range of a 32-bit int, so the delta must be computed in 64 bits
    // (4e15 µs).
    EXPECT_EQ(int64_t{4000000000} * 1000000, vorn_bucket_timedelta(0, 0, 4000000000, 0));
}

TEST(TokenBucket, RefillsInProportionToElapsedTimeUpToCapacity) {
    vorn_bucket_t b = bucket(0, 10, 1, 2.5);
    vorn_bucket_update_available(&b);
    EXPECT_NEAR(2.5, b.available, 0.05);
    EXPECT_LT(seconds_since(b.last_update), 0.05);

    b = bucket(0, 10, 1, 60);
    vorn_bucket_update_available(&b);
    // A minute at 1 token/s would be 60 tokens; the fill stops at the capacity of 10.
    EXPECT_EQ(10.0f, b.available);
}

TEST(TokenBucket, FullBucketKeepsItsLastUpdate) {
    vorn_bucket_t b = bucket(10, 10, 0.1, 30);
    struct timeval before = b.last_update;
    vorn_bucket_update_available(&b);
    EXPECT_EQ(10.0f, b.available);
    EXPECT_EQ(before.tv_sec, b.last_update.tv_sec);
    EXPECT_EQ(before.tv_usec, b.last_update.tv_usec);

    // The first refill after being full counts the whole 30 s (3 tokens), so
    // the bucket is topped up again before the token is taken.
    ASSERT_EQ(1, vorn_bucket_consume(&b));
    EXPECT_EQ(9.0f, b.available);
    ASSERT_EQ(1, vorn_bucket_consume(&b));
    // last_update is still 30 s old, so this refill again adds 3 tokens, capped at 10, before one
    // is taken.
    EXPECT_EQ(9.0f, b.available);
}

TEST(TokenBucket, ConsumeTakesWholeTokensOnly) {
    // With a rate of 0 nothing is added: 2.5 becomes 1.5, then 0.5, and 0.5 is not a whole token,
    // so it is refused and left as it is.
    vorn_bucket_t b = bucket(2.5f, 3, 0, 1);
    EXPECT_EQ(1, vorn_bucket_consume(&b));
    EXPECT_EQ(1, vorn_bucket_consume(&b));
    EXPECT_EQ(0.5f, b.available);
    EXPECT_EQ(0, vorn_bucket_consume(&b));
    EXPECT_EQ(0.5f, b.available);
}

TEST(TokenBucket, ZeroCapacityNeverYields) {
    // Even an hour at 1000 tokens/s adds nothing to a zero capacity, and a negative fill is raised
    // to 0.
    for (float available : {-1.0f, 0.0f}) {
        vorn_bucket_t b = bucket(available, 0, 1000, 3600);
        EXPECT_EQ(0, vorn_bucket_consume(&b));
        EXPECT_EQ(0.0f, b.available);
        EXPECT_EQ(0, vorn_bucket_consume(&b));
    }
}

TEST(TokenBucket, ClockSetBackRestartsFromNow) {
    // last_update lies an hour in the future, so the elapsed time is negative.
    vorn_bucket_t b = bucket(0, 10, 1, -3600);
    vorn_bucket_update_available(&b);
    EXPECT_EQ(0.0f, b.available);
    EXPECT_NEAR(0, seconds_since(b.last_update), 0.05);  // no hour-long wait for the clock to catch up

    // Backdating the now-current last_update by 2 s at 1 token/s yields 2 tokens, which shows the
    // refill restarts from the reset time.
    b.last_update.tv_sec -= 2;
    vorn_bucket_update_available(&b);
    EXPECT_NEAR(2, b.available, 0.05);
}

TEST(TokenBucketDeathTest, NoBucketAsserts) {
    EXPECT_DEATH(vorn_bucket_consume(nullptr), "Assertion `bucket' failed.");
}

}  // namespace
