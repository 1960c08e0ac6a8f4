// Builds queued custom-metric records, decides whether a call may be queued, and folds queued
// records into the sender's table. addCustomMetric checks the tag limit, then queue admission,
// before building a record; the sender later passes each one to processCustomMetricMessage.
#define VORN_LOG_UNIT "reporter/ssl"
#include "vorn/debug.h"

#include "metrics/custom_metrics.h"

namespace corvatide {

CustomMetricMessage::CustomMetricMessage(const char *service_name, const char *name, double value, int count,
                                         bool host_tag, bool summary, const vorn_metric_tag *tags, size_t tags_count)
    : service_name_(service_name ? service_name : ""),
      name_(name ? name : ""),
      value_(value),
      count_(count),
      host_tag_(host_tag),
      summary_(summary) {
    if (!tags) return;
    for (size_t i = 0; i < tags_count; ++i) {
        // A null text counts as empty: the caller owns the array, not us.
        const char *key = tags[i].key;
        const char *text = tags[i].value;
        if (key && *key && text && *text) tags_[key] = text;
    }
}

bool customMetricTagsWithinLimit(size_t tags_count, bool host_tag) {
    // Example: with host_tag set, 49 tags pass and 50 are refused, since
    // processCustomMetricMessage adds HostTag as one more tag.
    const int limit = host_tag ? kMaxCustomMetricTags - 1 : kMaxCustomMetricTags;
    if (tags_count <= static_cast<size_t>(limit)) return true;
    VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                  "addCustomMetric: exceeded limit of %d tags per measurement, ignoring measurement.", limit);
    return false;
}

bool customMetricQueueAdmits(bool closed, size_t occupancy, size_t capacity, std::atomic<bool> &ready) {
    if (closed) {
        ready = false;
        return false;
    }
    // One slot always stays unused. Example: capacity 10 gives limit 9; occupancy 7 leaves 2 free
    // and admits, occupancy 8 leaves 1 and refuses.
    const long limit = static_cast<long>(capacity) - 1;
    const long free = limit - static_cast<long>(occupancy);
    // The flag changes only on a transition, so each ready and limit-reached message is logged
    // once per change, not once per call.
    if (!ready) {
        if (free <= 1) return false;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Custom Metrics queue ready at %lu/%lu",
                 static_cast<unsigned long>(occupancy), static_cast<unsigned long>(limit));
        ready = true;
    } else if (free <= 1) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Custom Metrics queue limit reached at %lu/%lu",
                 static_cast<unsigned long>(occupancy), static_cast<unsigned long>(limit));
        ready = false;
        return false;
    }
    return true;
}

void CustomMetrics::processCustomMetricMessage(const CustomMetricMessage &message) {
    MetricTags tags = message.getTags();
    // The service name and host flag become tags before the lookup, so the same name under another
    // service or host setting is a separate entry.
    if (!message.getServiceName().empty()) tags["SN"] = message.getServiceName();
    if (message.includeHostTag()) tags["HostTag"] = "true";
    const bool summary = message.isSummaryMetric();

    std::string key;
    // A full table still records a call that matches an existing entry. The size is compared as
    // long long, so a negative limit lets no new entry in.
    if (static_cast<long long>(table_.size()) >= max_custom_metrics_ &&
        findMeasurement(table_, message.getName(), summary, tags, key) == table_.end())
        return;
    recordMeasurement(table_, message.getName(), tags, message.getCount(), summary, message.getValue());
}

}  // namespace corvatide
