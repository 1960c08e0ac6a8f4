/* A High Dynamic Range histogram: counts values from 1 to a highest trackable
 * value with a fixed number of significant decimal digits, in buckets whose
 * width doubles every power of two. The bucket layout and the compressed
 * encoding (V2, zlib, base64) are HdrHistogram's, so any HdrHistogram library
 * decodes what `encode` produces.
 *
 * Not thread-safe: the owner (the metric sender thread) serialises access. */
#ifndef VORN_METRICS_HDR_HISTOGRAM_H
#define VORN_METRICS_HDR_HISTOGRAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvatide {

class HdrHistogram {
  public:
    static constexpr int64_t kLowestDiscernibleValue = 1;

    /* significant_figures must be 1..5 and highest_trackable_value at least 2;
     * anything else is a programming error (assertion). */
    HdrHistogram(int64_t highest_trackable_value, int significant_figures);

    /* Counts `value` `count` times. Refuses (returns false, records nothing)
     * a negative value, one above the highest trackable value, or a count
     * below 1 (or one that would overflow the total). Zero is a value like
     * any other. */
    bool recordValue(int64_t value) { return recordValues(value, 1); }
    bool recordValues(int64_t value, int64_t count);

    /* Adds every value counted in `other` (any layout); returns how many
     * values `other` held that this histogram cannot track. */
    int64_t add(const HdrHistogram &other);
    void reset();

    int64_t totalCount() const { return total_count_; }
    /* Statistics of the recorded values, as HdrHistogram reports them: each
     * value stands for its bucket (min: lowest equivalent, max: highest
     * equivalent, mean: over bucket medians). 0 when empty. */
    int64_t min() const;
    int64_t max() const;
    double mean() const;
    /* The highest equivalent value below which `percentile` (0..100) of the
     * recorded values lie; for 0 the lowest equivalent of the smallest one. */
    int64_t valueAtPercentile(double percentile) const;

    int64_t highestTrackableValue() const { return highest_trackable_value_; }
    int significantFigures() const { return significant_figures_; }

    /* Bucket arithmetic, exposed for tests and for iteration. */
    int64_t countAtValue(int64_t value) const;
    int64_t lowestEquivalentValue(int64_t value) const;
    int64_t highestEquivalentValue(int64_t value) const;
    int64_t sizeOfEquivalentValueRange(int64_t value) const;

    struct Bucket {
        int64_t value; /* lowest equivalent value of the bucket */
        int64_t count;
    };
    /* The non-empty buckets in ascending value order. */
    std::vector<Bucket> recordedBuckets() const;

    /* The compressed V2 encoding as base64 text. */
    std::string encode() const;
    /* The inverse of `encode` for any V2 compressed histogram with
     * lowest discernible value 1; null when the text is not one. */
    static std::unique_ptr<HdrHistogram> decode(const std::string &base64);

  private:
    int32_t countsIndexFor(int64_t value) const;
    int32_t bucketIndexOf(int64_t value) const;
    int64_t valueAtIndex(int32_t index) const;
    void encodeCounts(std::vector<uint8_t> &out) const;

    int64_t highest_trackable_value_;
    int significant_figures_;
    int32_t sub_bucket_half_count_magnitude_;
    int32_t sub_bucket_count_;
    int32_t sub_bucket_half_count_;
    int64_t sub_bucket_mask_;
    int32_t bucket_count_;
    int32_t leading_zero_count_base_;
    std::vector<int64_t> counts_;
    int64_t total_count_ = 0;
    int64_t min_non_zero_value_; /* INT64_MAX while no value above 0 was counted */
    int64_t max_value_ = 0;
};

}  // namespace corvatide

#endif
