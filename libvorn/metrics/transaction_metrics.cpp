#include "metrics/transaction_metrics.h"

#include <algorithm>
#include <cstring>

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

// Shared by every instance, so that an instance made where another was
// destroyed never takes over a generation a thread still remembers.
std::atomic<uint64_t> next_names_generation{1};

// The name this thread last saw admitted and the set it went into: a
// request thread reports the same name request after request, and while the
// set is the same it is still in it. Plain data: no guard on each access.
constexpr size_t kAdmittedKeySize = 512;
struct AdmittedName {
    uint64_t generation;  // 0: none
    size_t length;
    char key[kAdmittedKeySize];
};
thread_local AdmittedName last_admitted = {0, 0, {}};

// Whether `key` holds service_name "&" transaction (the key isWithinLimit
// builds), compared in place.
bool same_key(const AdmittedName &admitted, const char *service_name, const char *transaction) {
    size_t service_length = service_name ? std::strlen(service_name) + 1 : 0;
    size_t transaction_length = transaction ? std::strlen(transaction) : 0;
    if (admitted.length != service_length + transaction_length) return false;
    if (service_length &&
        (std::memcmp(admitted.key, service_name, service_length - 1) != 0 || admitted.key[service_length - 1] != '&'))
        return false;
    return transaction_length == 0 || std::memcmp(admitted.key + service_length, transaction, transaction_length) == 0;
}

}  // namespace

TransactionMetrics::TransactionMetrics(int max_transactions)
    : names_generation_(next_names_generation.fetch_add(1)), max_transactions_(max_transactions) {}

int TransactionMetrics::isWithinLimit(const char *service_name, const char *transaction) {
    AdmittedName &admitted = last_admitted;
    if (admitted.generation == names_generation_.load(std::memory_order_acquire) &&
        same_key(admitted, service_name, transaction))
        return 1;

    std::lock_guard<std::mutex> lock(names_lock_);
    // Built in the kept key: most keys outgrow a string's inline room, and
    // this runs with every request.
    name_key_.clear();
    if (service_name) {
        name_key_ += service_name;
        name_key_ += '&';
    }
    if (transaction) name_key_ += transaction;
    int admitted_now = admitName(name_key_);
    if (admitted_now && name_key_.size() <= kAdmittedKeySize) {
        admitted.generation = names_generation_.load(std::memory_order_relaxed);
        admitted.length = name_key_.size();
        std::memcpy(admitted.key, name_key_.data(), name_key_.size());
    }
    return admitted_now;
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
    names_generation_.store(next_names_generation.fetch_add(1), std::memory_order_release);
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
    // Either name may hold the "&" that joins them: an entry under the key is
    // this pair's when its service name is as long (the texts then sit where
    // these do); else the pair takes the key extended until it is its own
    // or free.
    auto service_length = [](const Histogram &h) {
        // "SN", when there, is the first of its two tags.
        const MetricTags &tags = h.getTags();
        return !tags.empty() && tags.begin()->first.size() == 2 ? tags.begin()->second.size() : size_t{0};
    };
    while (it != histograms_.end() && service_length(it->second) != service_name.size()) {
        key += '&';
        it = histograms_.find(key);
    }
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

// The method is the client's own text: each new one would add a measurement,
// and its bytes in the message, for every transaction of the interval.
const std::string &TransactionMetrics::methodTag(const std::string &method) {
    static const std::string *other = new std::string("other");
    // Every span leaves figures in the table: empty, it was just reported.
    if (measurements_.empty()) http_methods_.clear();
    if (http_methods_.count(method)) return method;
    if (http_methods_.size() >= kMaxHttpMethods) return *other;
    http_methods_.insert(method);
    return method;
}

void TransactionMetrics::processHttpSpanMessage(const HttpSpanMessage &span) {
    recordTransactionHistograms(span);
    const double value = static_cast<double>(span.getDuration());
    const std::string &method = methodTag(span.getMethod());
    MetricTags base{{"TransactionName", span.getTransaction()}};
    if (!span.getServiceName().empty()) base["SN"] = span.getServiceName();

    recordMeasurement(responseTimeName(), base, 1, true, value);
    struct Extra {
        const char *key;
        std::string value;
        bool present;
    };
    const Extra extras[] = {
        {"HttpMethod", method, true},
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
