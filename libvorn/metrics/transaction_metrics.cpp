#include "metrics/transaction_metrics.h"

#include <algorithm>

namespace corvatide {

namespace {

const char kResponseTime[] = "TransactionResponseTime";

// Made once: the name is longer than a string holds without allocating, and
// every request's span records it several times. Never destroyed: a sender
// thread may still record while the process exits.
const std::string &responseTimeName() {
    static const std::string *name = new std::string(kResponseTime);
    return *name;
}

}  // namespace

int TransactionMetrics::isWithinLimit(const char *service_name, const char *transaction) {
    std::lock_guard<std::mutex> lock(names_lock_);
    // Built in the kept key: most keys outgrow a string's inline room, and
    // this runs with every request.
    name_key_.clear();
    if (service_name) {
        name_key_ += service_name;
        name_key_ += '&';
    }
    if (transaction) name_key_ += transaction;
    return admitName(name_key_);
}

int TransactionMetrics::isSpanWithinLimit(const std::string &name_key) {
    std::lock_guard<std::mutex> lock(names_lock_);
    return admitName(name_key);
}

int TransactionMetrics::admitName(const std::string &name_key) {
    if (names_.count(name_key)) return 1;
    // Compared as sizes: a negative limit refuses like 0.
    if (static_cast<long long>(names_.size()) >= max_transactions_.load()) {
        overflow_ = true;
        return 0;
    }
    names_.insert(name_key);
    return 1;
}

bool TransactionMetrics::takeOverflowAndClearNames() {
    std::lock_guard<std::mutex> lock(names_lock_);
    bool overflow = overflow_;
    overflow_ = false;
    names_.clear();
    return overflow;
}

void TransactionMetrics::setHistogramPrecision(int precision) {
    histogram_precision_ = std::clamp(precision, 1, 5);
}

void TransactionMetrics::recordHistogram(const std::string &service_name, const std::string &transaction,
                                         int64_t duration_us) {
    std::string key = service_name + "&" + transaction;
    auto it = histograms_.find(key);
    if (it == histograms_.end()) {
        MetricTags tags;
        if (!service_name.empty()) tags["SN"] = service_name;
        if (!transaction.empty()) tags["TransactionName"] = transaction;
        it = histograms_.emplace(std::move(key), Histogram(histogram_precision_.load(), std::move(tags))).first;
    }
    it->second.recordValue(duration_us);
}

void TransactionMetrics::processSpan(const SpanMessage &span) {
    if (const auto *http = dynamic_cast<const HttpSpanMessage *>(&span))
        processHttpSpanMessage(*http);
    else
        processSpanMessage(span);
}

void TransactionMetrics::recordTransactionHistograms(const SpanMessage &span) {
    recordHistogram(span.getServiceName(), "", span.getDuration());
    if (span.getTransaction() != "unknown")
        recordHistogram(span.getServiceName(), span.getTransaction(), span.getDuration());
}

void TransactionMetrics::processSpanMessage(const SpanMessage &span) {
    recordTransactionHistograms(span);
    recordMeasurement(responseTimeName(), {{"TransactionName", span.getTransaction()}}, 1, true,
                      static_cast<double>(span.getDuration()));
}

void TransactionMetrics::processHttpSpanMessage(const HttpSpanMessage &span) {
    recordTransactionHistograms(span);
    const double value = static_cast<double>(span.getDuration());
    MetricTags base{{"TransactionName", span.getTransaction()}};
    if (!span.getServiceName().empty()) base["SN"] = span.getServiceName();

    recordMeasurement(responseTimeName(), base, 1, true, value);
    struct Extra {
        const char *key;
        std::string value;
        bool present;
    };
    const Extra extras[] = {
        {"HttpMethod", span.getMethod(), true},
        {"HttpStatus", std::to_string(span.getStatus()), true},
        {"Errors", "true", span.hasError()},
    };
    // One tag at a time beside the base ones, added and taken out again
    // rather than copying the tags for each.
    for (const Extra &extra : extras) {
        if (!extra.present) continue;
        auto added = base.emplace(extra.key, extra.value).first;
        recordMeasurement(responseTimeName(), base, 1, true, value);
        base.erase(added);
    }
}

}  // namespace corvatide
