/*
 * Checks HdrHistogram over a one-hour microsecond range: which values and counts it accepts, where
 * bucket edges fall at each precision, its percentiles and mean, merging, reset and the
 * encode/decode round trip. The expected edges rest on sub-bucket counts of 32, 256 and 2^18 at
 * precisions 1, 2 and 5. Each is the power of two just above 2·10^precision. Values below it are
 * exact, and each further power-of-two range doubles the bucket width.
 */
#include "metrics/hdr_histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using corvatide::HdrHistogram;

namespace {

constexpr int64_t kHour = 3600000000;  // microseconds: what response times are tracked up to

}  // namespace

TEST(HdrHistogram, RecordsTheTrackableRangeAndRefusesTheRest) {
    HdrHistogram h(kHour, 2);
    struct Case {
        int64_t value;
        bool recorded;
    } cases[] = {
        {-1, false},
        {INT64_MIN, false},
        {0, true},
        {1, true},
        {kHour, true},
        {kHour + 1, false},
        // Still inside the last bucket's storage, but above the configured limit.
        {3607101439, false},
        {INT64_MAX, false},
    };
    int64_t expected_total = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(c.recorded, h.recordValue(c.value)) << c.value;
        // A bool adds 1 or 0, so expected_total counts only the accepted cases: 0, 1 and kHour,
        // making 3.
        expected_total += c.recorded;
    }
    EXPECT_EQ(expected_total, h.totalCount());
    EXPECT_EQ(0, h.min());  // zero counts as a value
    EXPECT_EQ(1, h.countAtValue(0));
    EXPECT_EQ(1, h.countAtValue(kHour));
    // Counts of zero or below are refused. So is INT64_MAX, which on top of the 3 already recorded
    // would not fit in int64, so the total must stay 3.
    EXPECT_FALSE(h.recordValues(5, 0));
    EXPECT_FALSE(h.recordValues(5, -3));
    EXPECT_FALSE(h.recordValues(5, INT64_MAX));
    EXPECT_EQ(expected_total, h.totalCount());
}

// At precision 2, values 256..511 sit in buckets of width 2 and 512..1023 in buckets of width 4,
// so 511 maps to 510..511 and 512 to 512..515. At the top, 3590324224 is 214·2^24 and 3607101439
// is 215·2^24 − 1.
TEST(HdrHistogram, BucketEdges) {
    struct Case {
        int figures;
        int64_t value, lowest, highest;
    } cases[] = {
        // Precision 2: 256 sub-buckets, so every value below 256 has its own bucket.
        {2, 0, 0, 0},
        {2, 255, 255, 255},
        {2, 256, 256, 257},
        {2, 257, 256, 257},
        {2, 511, 510, 511},
        {2, 512, 512, 515},
        // The top bucket of the hour range is 2^24 wide.
        {2, kHour, 3590324224, 3607101439},
        // Precision 1: 32 sub-buckets.
        {1, 31, 31, 31},
        {1, 32, 32, 33},
        {1, kHour, 3489660928, 3623878655},
        // Precision 5: single units up to 2^18.
        {5, 262143, 262143, 262143},
        {5, 262144, 262144, 262145},
    };
    for (const Case &c : cases) {
        HdrHistogram h(kHour, c.figures);
        EXPECT_EQ(c.lowest, h.lowestEquivalentValue(c.value)) << c.figures << "/" << c.value;
        EXPECT_EQ(c.highest, h.highestEquivalentValue(c.value)) << c.figures << "/" << c.value;
    }
}

TEST(HdrHistogram, EveryBucketKeepsTheRequestedPrecision) {
    for (int figures = 1; figures <= 5; ++figures) {
        HdrHistogram h(kHour, figures);
        // The allowed relative width is 10^-figures, for example 0.01 at precision 2; width here
        // is highest − lowest, one less than the bucket size.
        double allowed = std::pow(10.0, -figures);
        // v grows by about half each step (1, 2, 4, 7, 11, 17, ...), sampling values across the
        // whole range up to kHour.
        for (int64_t v = 1; v <= kHour; v = v * 3 / 2 + 1) {
            int64_t width = h.highestEquivalentValue(v) - h.lowestEquivalentValue(v);
            EXPECT_LE(static_cast<double>(width) / static_cast<double>(v), allowed) << figures << "/" << v;
            ASSERT_TRUE(h.lowestEquivalentValue(v) <= v && v <= h.highestEquivalentValue(v));
        }
    }
}

TEST(HdrHistogram, Statistics) {
    HdrHistogram empty(kHour, 2);
    EXPECT_EQ(0, empty.min());
    EXPECT_EQ(0, empty.max());
    EXPECT_EQ(0.0, empty.mean());
    EXPECT_EQ(0, empty.valueAtPercentile(50));

    HdrHistogram h(kHour, 3);
    for (int64_t v = 1; v <= 1000; ++v) h.recordValue(v);  // all exact at precision 3
    h.recordValues(1000000, 1000);
    EXPECT_EQ(2000, h.totalCount());
    EXPECT_EQ(1, h.min());
    EXPECT_EQ(h.highestEquivalentValue(1000000), h.max());
    // 25% of 2000 values is the 500th, value 500, and 50% is the 1000th, value 1000. 50.1% is the
    // 1002nd, inside the 1000000 bucket, and is reported as that bucket's highest equivalent
    // value. A percentile of 150 acts as 100.
    EXPECT_EQ(1, h.valueAtPercentile(0));
    EXPECT_EQ(500, h.valueAtPercentile(25));
    EXPECT_EQ(1000, h.valueAtPercentile(50));
    EXPECT_EQ(h.highestEquivalentValue(1000000), h.valueAtPercentile(50.1));
    EXPECT_EQ(h.highestEquivalentValue(1000000), h.valueAtPercentile(150));
    // The mean weights each bucket by its midpoint. Values 1..1000 sum to 500500 (500.5 × 1000),
    // and the 1000 large values count at the top bucket's midpoint, not at 1000000.
    double median_of_top =
        static_cast<double>(h.lowestEquivalentValue(1000000) + h.sizeOfEquivalentValueRange(1000000) / 2);
    EXPECT_DOUBLE_EQ((500.5 * 1000 + median_of_top * 1000) / 2000, h.mean());
}

TEST(HdrHistogram, AddAndReset) {
    HdrHistogram fine(kHour, 3), coarse(kHour, 1), small(1000, 2);
    fine.recordValues(100, 2);
    fine.recordValue(123456);
    small.recordValue(999);
    coarse.recordValue(7);
    // add returns how many counts it could not take; coarse takes all 3 of fine's. At precision 1
    // the value 100 lies in the width-4 bucket 100..103, which holds just the two 100s.
    EXPECT_EQ(0, coarse.add(fine));
    EXPECT_EQ(4, coarse.totalCount());
    EXPECT_EQ(2, coarse.countAtValue(100));

    // A histogram that tracks less reports what it could not take.
    EXPECT_EQ(1, small.add(fine));
    // The total is the two 100s plus small's own 999; 123456 is above 1000 and is the one refused.
    EXPECT_EQ(3, small.totalCount());

    coarse.reset();
    EXPECT_EQ(0, coarse.totalCount());
    EXPECT_EQ(0, coarse.max());
    EXPECT_TRUE(coarse.recordedBuckets().empty());
    coarse.recordValue(5);
    // min and max restart after reset: recording 5 gives 5 for both, not the earlier 123456 as
    // max.
    EXPECT_EQ(5, coarse.min());
    EXPECT_EQ(5, coarse.max());
}

TEST(HdrHistogram, EncodingRoundTrips) {
    for (int figures = 1; figures <= 5; ++figures) {
        HdrHistogram h(kHour, figures);
        h.recordValue(0);
        h.recordValues(1, 5);
        h.recordValues(kHour, int64_t{1} << 40);  // a nine-byte word
        for (int64_t v = 7; v < kHour; v *= 7) h.recordValue(v);
        auto back = HdrHistogram::decode(h.encode());
        ASSERT_TRUE(back) << figures;
        EXPECT_EQ(figures, back->significantFigures());
        EXPECT_EQ(kHour, back->highestTrackableValue());
        EXPECT_EQ(h.totalCount(), back->totalCount());
        EXPECT_EQ(h.min(), back->min());
        EXPECT_EQ(h.max(), back->max());
        // Buckets must match in order, value and count, not just in the totals.
        auto a = h.recordedBuckets(), b = back->recordedBuckets();
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].value, b[i].value);
            EXPECT_EQ(a[i].count, b[i].count);
        }
    }
    auto empty = HdrHistogram::decode(HdrHistogram(kHour, 2).encode());
    ASSERT_TRUE(empty);
    EXPECT_EQ(0, empty->totalCount());
}

TEST(HdrHistogram, DecodeRefusesWhatIsNotAnEncodedHistogram) {
    HdrHistogram h(kHour, 2);
    h.recordValue(42);
    std::string good = h.encode();
    std::string bad_cookie = good;
    // Swapping the first character between 'A' and 'B' makes it differ whatever it was.
    bad_cookie[0] = bad_cookie[0] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",
        "====",
        "not base64!",
        bad_cookie,
        good.substr(0, good.size() - 8),
        // Cookie and a length far past the data.
        "HISTFH////94nAAA",
    };
    // decode must give a null pointer for each case, from empty text to a truncated encoding.
    for (const std::string &text : cases) EXPECT_FALSE(HdrHistogram::decode(text)) << text;
}

TEST(HdrHistogramDeathTest, RefusesAnUnsupportedPrecision) {
    // Only precisions 1..5 are accepted; 0 and 6 each end the process in a failed assertion.
    EXPECT_DEATH(HdrHistogram(kHour, 0), "Assertion");
    EXPECT_DEATH(HdrHistogram(kHour, 6), "Assertion");
}
