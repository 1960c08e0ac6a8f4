// Builds each metrics interval's BSON messages for the collector. generateMetricsMessage writes a
// header of host facts, then a "measurements" array holding, in order, the sampling counters,
// reporter statistics, system facts and transaction measurements, and then a "histograms" array of
// encoded histograms. generateCustomMetricsMessage writes a shorter header and the custom
// measurement table. Both empty what they report, so each interval's figures are sent once.
// appendIntervalMessages queues the resulting byte strings, dropping the oldest past the cap.
#define VORN_LOG_UNIT "reporter/ssl"
#include "vorn/debug.h"

#include "metrics/metrics_message.h"

#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "base/platform_private.h"
#include "vorn/decisions.h"

namespace corvatide {

namespace {

// Lengths in bytes: cut keeps at most this many leading bytes of a name, tag key or tag value.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTagKeyLength = 64;
constexpr size_t kMaxTagValueLength = 255;

// The collector's own limits on names and tags.
std::string cut(const std::string &text, size_t length) {
    // substr with a length past the end keeps the whole text, so a 300-byte name becomes its first
    // 255 bytes and a 10-byte one stays whole.
    return text.substr(0, length);
}

// Writes the running index's text form as the element key and advances the index, so consecutive
// elements of one array get consecutive keys.
class IndexKey {
  public:
    explicit IndexKey(int *index) { vorn_bson_numstr(text_, (*index)++); }
    const char *c_str() const { return text_; }

  private:
    // Twelve bytes hold any 32-bit int as text: "-2147483648" is 11 characters plus the
    // terminator.
    char text_[12];
};

void appendTags(vorn_bson_buffer *b, const MetricTags &tags) {
    // An entry without tags gets no "tags" object at all, rather than an empty one.
    if (tags.empty()) return;
    vorn_bson_append_start_object(b, "tags");
    for (const auto &tag : tags)
        vorn_bson_append_string(b, cut(tag.first, kMaxTagKeyLength).c_str(),
                                cut(tag.second, kMaxTagValueLength).c_str());
    vorn_bson_append_finish_object(b);
}

int64_t nowMicroseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock microseconds, for example tv_sec 2 and tv_usec 5 give 2000005.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The keys both messages start with, up to "MetricsFlushInterval"; the
// metrics message adds its host facts in between.
template <typename Middle>
void appendHeader(vorn_bson_buffer *b, const MetricsMessageInput &input, const HostProbes &host, Middle middle) {
    if (!input.hostname_alias.empty()) vorn_bson_append_string(b, "ConfiguredHostname", input.hostname_alias.c_str());
    // Runs between the alias and the IP addresses, so the metrics message can place its distro,
    // thread id and uname there, while the custom message places only the thread id.
    middle();
    host.append_ip_addresses(b);
    vorn_bson_append_long(b, "Timestamp_u", nowMicroseconds());
    vorn_bson_append_long(b, "MetricsFlushInterval", input.metrics_flush_interval);
}

void appendMeasurementTable(vorn_bson_buffer *b, int *index, MeasurementTable &table) {
    for (const auto &entry : table) addMeasurements(b, index, entry.second);
    // Cleared once written, so the next interval's counts start from zero.
    table.clear();
}

std::string finish(vorn_bson_buffer *b) {
    std::string bytes;
    // When finishing fails, bytes stays empty, which appendIntervalMessages takes as no message.
    // The size comes from the document's own length prefix.
    if (const char *data = vorn_bson_buffer_finish(b)) bytes.assign(data, vorn_bson_size_from_buffer(data));
    // Destroyed on both paths, so a failed finish leaks no buffer.
    vorn_bson_buffer_destroy(b);
    return bytes;
}

}  // namespace

void addMeasurements(vorn_bson_buffer *b, int *index, const Measurement &measurement) {
    vorn_bson_append_start_object(b, IndexKey(index).c_str());
    vorn_bson_append_string(b, "name", cut(measurement.getName(), kMaxNameLength).c_str());
    vorn_bson_append_long(b, "count", measurement.getCount());
    // Only entries recorded with report_sum carry "sum"; the count is always written as a 64-bit
    // integer.
    if (measurement.reportSum()) vorn_bson_append_double(b, "sum", measurement.getSum());
    appendTags(b, measurement.getTags());
    vorn_bson_append_finish_object(b);
}

void addHistogram(vorn_bson_buffer *b, int *index, const std::string &encoded, const MetricTags &tags) {
    vorn_bson_append_start_object(b, IndexKey(index).c_str());
    vorn_bson_append_string(b, "name", "TransactionResponseTime");
    // encoded is the histogram's base64 text, carried as a plain string value.
    vorn_bson_append_string(b, "value", encoded.c_str());
    appendTags(b, tags);
    vorn_bson_append_finish_object(b);
}

void addMetricsValueLong(vorn_bson_buffer *b, int *index, const char *name, int64_t value) {
    vorn_bson_append_start_object(b, IndexKey(index).c_str());
    vorn_bson_append_string(b, "name", name);
    vorn_bson_append_long(b, "value", value);
    vorn_bson_append_finish_object(b);
}

void addMetricsValueDouble(vorn_bson_buffer *b, int *index, const char *name, double value) {
    vorn_bson_append_start_object(b, IndexKey(index).c_str());
    vorn_bson_append_string(b, "name", name);
    vorn_bson_append_double(b, "value", value);
    vorn_bson_append_finish_object(b);
}

SystemFacts readSystemFacts(const std::string &test_only_root) {
    SystemFacts facts;
    struct utsname names;
    // Each fact stays unset when its source fails, and the message then leaves its element out.
    if (uname(&names) == 0) {
        facts.uname_sysname = names.sysname;
        facts.uname_release = names.release;
    }
    // What getloadavg reads, from a path that tests can redirect.
    if (FILE *f = std::fopen((test_only_root + "/proc/loadavg").c_str(), "r")) {
        double load1;
        if (std::fscanf(f, "%lf", &load1) == 1) facts.load1 = load1;
        std::fclose(f);
    }
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        facts.total_ram = static_cast<int64_t>(info.totalram);
        facts.free_ram = static_cast<int64_t>(info.freeram);
    }
    if (FILE *f = std::fopen((test_only_root + "/proc/self/statm").c_str(), "r")) {
        long resident_pages;
        // statm's first field is the total program size, skipped by %*s. The second is resident
        // pages, so 1000 pages of 4096 bytes give 4096000.
        if (std::fscanf(f, "%*s%ld", &resident_pages) == 1)
            facts.process_ram = static_cast<int64_t>(resident_pages) * sysconf(_SC_PAGESIZE);
        std::fclose(f);
    }
    return facts;
}

std::string generateMetricsMessage(const MetricsMessageInput &input, const SystemFacts &facts, HostProbes &host,
                                   TransactionMetrics &metrics) {
    vorn_bson_buffer buffer;
    vorn_bson_buffer *b = &buffer;
    // If the buffer cannot be initialised, the result is empty and no table is cleared.
    if (!vorn_bson_buffer_init(b)) return std::string();

    appendHeader(b, input, host, [&] {
        host.append_distro(b);
        vorn_bson_append_long(b, "TID", vorn_kernel_thread_id());
        if (facts.uname_sysname) vorn_bson_append_string(b, "UnameSysName", facts.uname_sysname->c_str());
        if (facts.uname_release) vorn_bson_append_string(b, "UnameVersion", facts.uname_release->c_str());
    });
    // Besides taking the overflow flag, this clears the admitted transaction names and starts a
    // new names generation, so the transaction limit counts afresh each interval.
    if (metrics.takeOverflowAndClearNames()) vorn_bson_append_bool(b, "TransactionNameOverflow", 1);

    // Array keys count within their own array, so the index starts at 0 here and again for
    // "histograms".
    int index = 0;
    vorn_bson_append_start_array(b, "measurements");
    using Appender = int (*)(vorn_bson_buffer *, int *);
    static const Appender kSamplingCounters[] = {
        vorn_settings_append_request_count,   vorn_settings_append_token_bucket_exhaustion_count,
        vorn_settings_append_trace_count,     vorn_settings_append_sample_count,
        vorn_settings_append_through_count,   vorn_settings_append_through_ignored_count,
        vorn_settings_append_triggered_count, vorn_settings_append_sample_rate,
        vorn_settings_append_sample_source,
    };
    // The sampling counters come first, in this order, each written under the running index.
    for (Appender append : kSamplingCounters) append(b, &index);

    const ReporterStatistics &stats = input.statistics;
    addMetricsValueLong(b, &index, "NumSent", stats.sent);
    addMetricsValueLong(b, &index, "NumOverflowed", stats.overflowed);
    addMetricsValueLong(b, &index, "NumFailed", stats.failed);
    addMetricsValueLong(b, &index, "TotalEvents", stats.total_events);
    addMetricsValueLong(b, &index, "QueueLargest", stats.queue_largest);
    if (facts.load1) addMetricsValueDouble(b, &index, "Load1", *facts.load1);
    if (facts.total_ram) addMetricsValueLong(b, &index, "TotalRAM", *facts.total_ram);
    if (facts.free_ram) addMetricsValueLong(b, &index, "FreeRAM", *facts.free_ram);
    if (facts.process_ram) addMetricsValueLong(b, &index, "ProcessRAM", *facts.process_ram);
    appendMeasurementTable(b, &index, metrics.measurements());
    // Closes the "measurements" array opened above.
    vorn_bson_append_finish_object(b);

    index = 0;
    vorn_bson_append_start_array(b, "histograms");
    for (const auto &entry : metrics.histograms())
        addHistogram(b, &index, entry.second.encode(), entry.second.getTags());
    // Cleared only after all are encoded, because the loop reads them from this map.
    metrics.histograms().clear();
    vorn_bson_append_finish_object(b);

    return finish(b);
}

std::string generateCustomMetricsMessage(const MetricsMessageInput &input, const HostProbes &host,
                                         CustomMetrics &custom) {
    vorn_bson_buffer buffer;
    vorn_bson_buffer *b = &buffer;
    if (!vorn_bson_buffer_init(b)) return std::string();

    appendHeader(b, input, host, [&] { vorn_bson_append_long(b, "TID", vorn_kernel_thread_id()); });
    vorn_bson_append_bool(b, "IsCustom", 1);
    int index = 0;
    vorn_bson_append_start_array(b, "measurements");
    appendMeasurementTable(b, &index, custom.measurements());
    vorn_bson_append_finish_object(b);

    return finish(b);
}

void appendIntervalMessages(std::deque<std::string> &pending, const MetricsMessageInput &input,
                            const SystemFacts &facts, HostProbes &host, TransactionMetrics &metrics,
                            CustomMetrics &custom) {
    // Once more than kMaxPendingMetricsMessages wait, the oldest goes first: with 100 queued,
    // adding a 101st pops the front.
    auto append = [&pending](std::string message) {
        // No buffer, no message: an empty document would only make the
        // collector refuse the good ones posted with it.
        if (message.empty()) return;
        pending.push_back(std::move(message));
        while (pending.size() > kMaxPendingMetricsMessages) pending.pop_front();
    };
    append(generateMetricsMessage(input, facts, host, metrics));
    // The metrics message is attempted every interval. The custom one is built only when a custom
    // metric was recorded.
    if (!custom.empty()) append(generateCustomMetricsMessage(input, host, custom));
}

}  // namespace corvatide
