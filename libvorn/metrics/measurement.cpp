#include "metrics/measurement.h"

#include <algorithm>

namespace corvatide {

std::string measurementKey(const std::string &name, bool report_sum, const MetricTags &tags) {
    // Sized once: the metric sender builds several keys for every request.
    size_t length = name.size() + 3;
    for (const auto &tag : tags) length += tag.first.size() + tag.second.size() + 2;
    std::string key;
    key.reserve(length);
    key += name;
    key += report_sum ? "&1&" : "&0&";
    for (const auto &tag : tags) {
        key += tag.first;
        key += ':';
        key += tag.second;
        key += '&';
    }
    return key;
}

namespace {

// Whether an entry found under the key of (name, report_sum, tags) is theirs.
// The key spells out every text, so with one key the texts are equal
// exactly when their lengths are: each then sits at the same place in it.
bool sameTexts(const Measurement &m, const std::string &name, bool report_sum, const MetricTags &tags) {
    if (m.reportSum() != report_sum || m.getName().size() != name.size() || m.getTags().size() != tags.size())
        return false;
    auto theirs = m.getTags().begin();
    for (const auto &tag : tags) {
        if (theirs->first.size() != tag.first.size() || theirs->second.size() != tag.second.size()) return false;
        ++theirs;
    }
    return true;
}

}  // namespace

MeasurementTable::iterator findMeasurement(MeasurementTable &table, const std::string &name, bool report_sum,
                                           const MetricTags &tags, std::string &key) {
    key = measurementKey(name, report_sum, tags);
    for (;;) {
        auto it = table.find(key);
        if (it == table.end()) return it;
        if (sameTexts(it->second, name, report_sum, tags)) return it;
        key += '&';
    }
}

void recordMeasurement(MeasurementTable &table, const std::string &name, const MetricTags &tags, int count,
                       bool report_sum, double value) {
    std::string key;
    auto it = findMeasurement(table, name, report_sum, tags, key);
    if (it == table.end()) it = table.emplace(std::move(key), Measurement(name, tags, report_sum)).first;
    it->second.addCount(count);
    it->second.addValue(value);
}

Histogram::Histogram(int precision, MetricTags tags)
    : histogram_(kHighestTrackableValue, std::clamp(precision, 1, 5)), tags_(std::move(tags)) {}

void Histogram::recordValue(int64_t value) {
    // HdrHistogram itself refuses negative values and those above an hour.
    histogram_.recordValue(value);
}

}  // namespace corvatide
