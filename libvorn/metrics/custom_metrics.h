/* Custom metrics recorded by applications: the queued record, the checks
 * made before queuing it, and the table the metric sender aggregates them
 * into until the next custom-metrics message. */
#ifndef VORN_METRICS_CUSTOM_METRICS_H
#define VORN_METRICS_CUSTOM_METRICS_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "metrics/measurement.h"
#include "vorn/reporter.h"

namespace corvatide {

constexpr int kMaxCustomMetricTags = 50;
constexpr int kDefaultMaxCustomMetrics = 500;

/* One call of the userland API, as queued. Polymorphic: the queue holds it
 * through a shared pointer to the base of whatever a reporter derives. */
class CustomMetricMessage {
  public:
    /* Null names become empty. A tag is kept only when key and value are both
     * non-empty; a later tag replaces an earlier one with the same key. */
    CustomMetricMessage(const char *service_name, const char *name, double value, int count, bool host_tag,
                        bool summary, const vorn_metric_tag *tags, size_t tags_count);
    virtual ~CustomMetricMessage() = default;

    const std::string &getServiceName() const { return service_name_; }
    const std::string &getName() const { return name_; }
    double getValue() const { return value_; }
    int getCount() const { return count_; }
    bool includeHostTag() const { return host_tag_; }
    bool isSummaryMetric() const { return summary_; }
    const MetricTags &getTags() const { return tags_; }

  private:
    std::string service_name_;
    std::string name_;
    double value_;
    int count_;
    bool host_tag_;
    bool summary_;
    MetricTags tags_;
};

/* At most 50 tags, 49 when the host tag takes a place; logs the refusal.
 * Any thread. */
bool customMetricTagsWithinLimit(size_t tags_count, bool host_tag);

/* Readiness of the CustomMetrics queue with its ready flag: refuses a push
 * while fewer than two slots are free, and admits again only once two are.
 * A closed queue refuses and clears the flag. Any thread. */
bool customMetricQueueAdmits(bool closed, size_t occupancy, size_t capacity, std::atomic<bool> &ready);

/* addCustomMetric over the reporter's queue (a RingBuffer of
 * CustomMetricMessage): 1 when queued, 0 when refused. Any thread. */
template <typename Queue>
int addCustomMetric(Queue &queue, std::atomic<bool> &ready, const char *name, double value, int count, int host_tag,
                    const char *service_name, int summary, const vorn_metric_tag *tags, size_t tags_count) {
    if (!customMetricTagsWithinLimit(tags_count, host_tag != 0)) return 0;
    if (!customMetricQueueAdmits(queue.isClosed(), queue.occupancy(), queue.capacity(), ready)) return 0;
    queue.push(std::make_shared<CustomMetricMessage>(service_name, name, value, count, host_tag != 0, summary != 0,
                                                     tags, tags_count));
    return 1;
}

/* The custom-metric table. Metric sender thread only. */
class CustomMetrics {
  public:
    /* Replaced by the collector's "MaxCustomMetrics". */
    void setMaxCustomMetrics(int max) { max_custom_metrics_ = max; }
    int getMaxCustomMetrics() const { return max_custom_metrics_; }

    /* Folds one queued call into the table. A full table still accumulates
     * into its entries; a new name or tag set is dropped silently. */
    void processCustomMetricMessage(const CustomMetricMessage &message);

    /* The message builder reports the entries and empties the table. */
    MeasurementTable &measurements() { return table_; }
    bool empty() const { return table_.empty(); }

  private:
    int max_custom_metrics_ = kDefaultMaxCustomMetrics;
    MeasurementTable table_;
};

}  // namespace corvatide

#endif
