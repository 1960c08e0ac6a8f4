/* Per-transaction metrics of the collector reporter: the limit on distinct
 * transaction names, and the histogram and measurement tables that spans are
 * folded into until the next metrics message takes them. */
#ifndef VORN_METRICS_TRANSACTION_METRICS_H
#define VORN_METRICS_TRANSACTION_METRICS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "metrics/measurement.h"
#include "metrics/span_message.h"

namespace corvatide {

constexpr int kDefaultMaxTransactions = 200;
constexpr int kDefaultHistogramPrecision = 2;

/* service name "&" transaction name → its histogram, in key order. */
using HistogramTable = std::map<std::string, Histogram>;

class TransactionMetrics {
  public:
    explicit TransactionMetrics(int max_transactions = kDefaultMaxTransactions);

    // --- Any thread (application threads ask, the metric sender resets) ---

    /* The reporter's within-limit slot: either text may be null (empty);
     * without a service name the transaction name alone is the key. */
    int isWithinLimit(const char *service_name, const char *transaction);
    /* 1 when `name_key` may be reported in this interval, 0 when the limit
     * of distinct names is reached (the caller reports "other" instead). */
    int isSpanWithinLimit(const std::string &name_key);
    /* Replaced by the collector's "MaxTransactions". */
    void setMaxTransactions(int max) { max_transactions_.store(max); }
    int getMaxTransactions() const { return max_transactions_.load(); }
    /* Whether a name was refused since the last call; empties the set of
     * names so that the limit counts per metrics interval. */
    bool takeOverflowAndClearNames();

    /* Significant figures of histograms created from now on, clamped to
     * 1..5. Any thread: the reporter sets it once its threads run. */
    void setHistogramPrecision(int precision);
    int getHistogramPrecision() const { return histogram_precision_.load(); }

    // --- Metric sender thread only: the tables take no lock ---

    /* The Span queue's consumer: dispatches on the dynamic type. */
    void processSpan(const SpanMessage &span);
    void processSpanMessage(const SpanMessage &span);
    void processHttpSpanMessage(const HttpSpanMessage &span);

    void recordHistogram(const std::string &service_name, const std::string &transaction, int64_t duration_us);
    void recordMeasurement(const std::string &name, const MetricTags &tags, int count, bool report_sum, double value) {
        corvatide::recordMeasurement(measurements_, name, tags, count, report_sum, value);
    }

    /* The message builder reports these and empties them. */
    MeasurementTable &measurements() { return measurements_; }
    HistogramTable &histograms() { return histograms_; }

    /* At most this many request methods are told apart per metrics interval;
     * the rest are measured as "other". */
    static constexpr size_t kMaxHttpMethods = 16;

  private:
    void recordTransactionHistograms(const SpanMessage &span);
    /* The "HttpMethod" tag for `method`. */
    const std::string &methodTag(const std::string &method);
    /* With names_lock_ held. */
    int admitName(const std::string &name_key);

    std::mutex names_lock_; /* the transaction-names lock: guards names_, name_key_ and overflow_ */
    std::unordered_set<std::string> names_;
    std::string name_key_; /* the key isWithinLimit() looks up; its storage is kept */
    bool overflow_ = false;
    /* Which set of names is current: unique among all instances of the
     * process, replaced (under names_lock_) whenever the names are cleared.
     * A thread that saw a name admitted under this value may answer for it
     * again without the lock. */
    std::atomic<uint64_t> names_generation_;
    std::atomic<int> max_transactions_;

    std::atomic<int> histogram_precision_{kDefaultHistogramPrecision};
    MeasurementTable measurements_;
    HistogramTable histograms_;
    /* The methods told apart in this interval (while measurements_ holds
     * its figures). */
    std::unordered_set<std::string> http_methods_;
};

}  // namespace corvatide

#endif
