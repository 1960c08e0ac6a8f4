/* Counters with a running sum, and the response-time histogram, keyed by
 * name and tags. Both live in tables owned by the metric sender thread for
 * one metrics interval; neither is thread-safe. */
#ifndef VORN_METRICS_MEASUREMENT_H
#define VORN_METRICS_MEASUREMENT_H

#include <cstdint>
#include <map>
#include <string>

#include "metrics/hdr_histogram.h"

namespace corvatide {

/* Ascending key order: the order of keys, of the BSON tags and of the
 * collector's expectations. */
using MetricTags = std::map<std::string, std::string>;

class Measurement {
  public:
    Measurement(std::string name, MetricTags tags, bool report_sum)
        : name_(std::move(name)), tags_(std::move(tags)), report_sum_(report_sum) {}

    const std::string &getName() const { return name_; }
    const MetricTags &getTags() const { return tags_; }
    void addCount(int n) { count_ += n; }
    int64_t getCount() const { return count_; }
    void addValue(double x) { sum_ += x; }
    double getSum() const { return sum_; }
    bool reportSum() const { return report_sum_; }

  private:
    std::string name_;
    MetricTags tags_;
    /* Wider than one call's count: the calls of a whole interval add up
     * here, and the message carries it as a 64-bit integer. */
    int64_t count_ = 0;
    double sum_ = 0;
    bool report_sum_;
};

/* name "&" ("1" | "0") "&" then key ":" value "&" per tag in key order: a
 * summary and an increment of the same name never share an entry. */
std::string measurementKey(const std::string &name, bool report_sum, const MetricTags &tags);

/* Key → measurement; iteration in key order is the message order. */
using MeasurementTable = std::map<std::string, Measurement>;

/* The entry of (name, report_sum, tags), or end() with `key` set to where
 * a new one goes. Names and tags may hold the key's separators, so another
 * entry can have spelt the same key first: this one then takes that key
 * extended until it is its own or free. */
MeasurementTable::iterator findMeasurement(MeasurementTable &table, const std::string &name, bool report_sum,
                                           const MetricTags &tags, std::string &key);

/* Adds `count` and `value` to the entry of (name, report_sum, tags),
 * creating it first when the table has none. */
void recordMeasurement(MeasurementTable &table, const std::string &name, const MetricTags &tags, int count,
                       bool report_sum, double value);

/* Response times of one service or transaction, in microseconds. */
class Histogram {
  public:
    /* One hour: a longer request is not a response time worth a bucket. */
    static constexpr int64_t kHighestTrackableValue = 3600000000LL;

    /* `precision`: significant figures, clamped to 1..5. */
    Histogram(int precision, MetricTags tags);

    /* A negative value or one above an hour is not recorded. */
    void recordValue(int64_t value);
    const MetricTags &getTags() const { return tags_; }
    /* HdrHistogram's compressed V2 encoding as base64 text. */
    std::string encode() const { return histogram_.encode(); }
    const HdrHistogram &hdr() const { return histogram_; }

  private:
    HdrHistogram histogram_;
    MetricTags tags_;
};

}  // namespace corvatide

#endif
