/* The per-interval messages of the collector reporter: the metrics message
 * (host facts, reporter statistics, sampling counters, transaction
 * measurements and histograms) and the custom-metrics message. Building a
 * message empties what it reports. Metric sender thread only. */
#ifndef VORN_METRICS_METRICS_MESSAGE_H
#define VORN_METRICS_METRICS_MESSAGE_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "host/host_id.h"
#include "metrics/custom_metrics.h"
#include "metrics/measurement.h"
#include "metrics/transaction_metrics.h"
#include "vorn/bson.h"

namespace corvatide {

/* Counters of the reporter's Events queue and event sender, read by the
 * caller (no lock needed: they are snapshots). */
struct ReporterStatistics {
    int64_t sent = 0;          /* "NumSent" */
    int64_t overflowed = 0;    /* "NumOverflowed" */
    int64_t failed = 0;        /* "NumFailed" */
    int64_t total_events = 0;  /* "TotalEvents": ever pushed into Events */
    int64_t queue_largest = 0; /* "QueueLargest" */
};

/* What the reporter's own state contributes to the messages. */
struct MetricsMessageInput {
    std::string hostname_alias;      /* "ConfiguredHostname" when not empty */
    int metrics_flush_interval = 60; /* seconds */
    ReporterStatistics statistics;
};

/* Facts about the system; each is missing when it could not be read. */
struct SystemFacts {
    std::optional<std::string> uname_sysname;
    std::optional<std::string> uname_release;
    std::optional<double> load1;
    std::optional<int64_t> total_ram; /* the system information call's raw fields */
    std::optional<int64_t> free_ram;
    std::optional<int64_t> process_ram; /* resident bytes */
};

/* Reads uname, the load average, the system's RAM and the process's
 * resident size. `test_only_root` prefixes the /proc paths (tests only). */
SystemFacts readSystemFacts(const std::string &test_only_root = "");

/* Metrics message, as BSON bytes; reports and empties the tables and the
 * transaction-name set of `metrics`. Empty when no buffer can be had. */
std::string generateMetricsMessage(const MetricsMessageInput &input, const SystemFacts &facts, HostProbes &host,
                                   TransactionMetrics &metrics);

/* Custom-metrics message; reports and empties `custom`. The caller builds it
 * only when `custom` is not empty. */
std::string generateCustomMetricsMessage(const MetricsMessageInput &input, const HostProbes &host,
                                         CustomMetrics &custom);

/* At most this many messages wait for the collector; the oldest goes first. */
constexpr size_t kMaxPendingMetricsMessages = 100;

/* One metrics interval's messages appended to the metric sender's pending
 * list: the metrics message, then the custom-metrics message when any custom
 * metric was recorded. A message that could not be built is not queued. */
void appendIntervalMessages(std::deque<std::string> &pending, const MetricsMessageInput &input,
                            const SystemFacts &facts, HostProbes &host, TransactionMetrics &metrics,
                            CustomMetrics &custom);

/* Elements of a "measurements" or "histograms" array: each is written under
 * the running index, which it advances. */
void addMeasurements(vorn_bson_buffer *b, int *index, const Measurement &measurement);
void addHistogram(vorn_bson_buffer *b, int *index, const std::string &encoded, const MetricTags &tags);
void addMetricsValueLong(vorn_bson_buffer *b, int *index, const char *name, int64_t value);
void addMetricsValueDouble(vorn_bson_buffer *b, int *index, const char *name, double value);

}  // namespace corvatide

#endif
