/*
 * Builds metrics messages from a fixed test state, reads them back as BSON and checks their keys
 * in order, their values and the JSON of each measurement and histogram. The MetricsMessageTest
 * fixture holds what the generators read: input statistics 11..15, system facts, host probes over
 * a fixture tree, and transaction and custom metrics. Decoded parses the returned bytes. Building
 * a message takes what it reports out of the metrics, so the next message starts empty. Further
 * tests cover queueing interval messages with a cap of 100, and reading system facts from proc
 * files.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/platform_private.h"
#include "dump/bson_json.h"
#include "metrics/hdr_histogram.h"
#include "metrics/metrics_message.h"
#include "sampling/decision_fixture.h"

namespace corvatide {
namespace {

// Both the host probes (through test_only_root) and readSystemFacts read this fixture root. The
// Distro "Debian 12.5" and the load 0.42 checked below come from it.
const std::string kHostRoot = CORVATIDE_SOURCE_DIR "/tests/unit/metrics/fixtures/host";

// Converts a BSON document to JSON, taking its length from the document's own size prefix; a
// conversion error fails the test with the library's message.
std::string toJson(const char *data) {
    std::string json, error;
    EXPECT_TRUE(dump::document_to_json(reinterpret_cast<const uint8_t *>(data),
                                       static_cast<size_t>(vorn_bson_size_from_buffer(data)), json, error))
        << error;
    return json;
}

// A message read back: its top-level keys in order, and each element of an
// array as (index key, JSON).
class Decoded {
  public:
    // A message must hold at least five bytes, the smallest BSON document: a four-byte length and
    // the terminating zero. Its length prefix must also equal the byte count, so short or trailing
    // bytes fail the test.
    explicit Decoded(std::string bytes) : bytes_(std::move(bytes)) {
        EXPECT_GE(bytes_.size(), 5u);
        EXPECT_EQ(bytes_.size(), static_cast<size_t>(vorn_bson_size_from_buffer(bytes_.data())));
        vorn_bson_init(&doc_, bytes_.data(), 0);
    }
    // Top-level keys come in document order, which the tests compare against an exact list.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        vorn_bson_iterator it;
        vorn_bson_iterator_init(&it, bytes_.data());
        while (vorn_bson_iterator_next(&it)) out.push_back(vorn_bson_iterator_key(&it));
        return out;
    }
    // Type of the element named key, with `it` on it (0 when missing).
    int find(const char *key, vorn_bson_iterator *it) const { return vorn_bson_find(it, &doc_, key); }
    // A key of another type is recorded as a failure by EXPECT_EQ, which does not stop the test.
    std::string string(const char *key) const {
        vorn_bson_iterator it;
        EXPECT_EQ(VORN_BSON_STRING, find(key, &it)) << key;
        return vorn_bson_iterator_string(&it);
    }
    int64_t int64(const char *key) const {
        vorn_bson_iterator it;
        EXPECT_EQ(VORN_BSON_LONG, find(key, &it)) << key;
        return vorn_bson_iterator_long(&it);
    }
    // Each array element is read as a document and paired with its key, the index "0", "1", ...
    // that the tests check.
    std::vector<std::pair<std::string, std::string>> elements(const char *key) const {
        std::vector<std::pair<std::string, std::string>> out;
        vorn_bson_iterator it, sub;
        EXPECT_EQ(VORN_BSON_ARRAY, find(key, &it)) << key;
        vorn_bson_iterator_subiterator(&it, &sub);
        while (vorn_bson_iterator_next(&sub)) {
            vorn_bson element;
            vorn_bson_iterator_subobject(&sub, &element);
            out.emplace_back(vorn_bson_iterator_key(&sub), toJson(element.data));
        }
        return out;
    }
    std::vector<std::string> elementJson(const char *key) const {
        std::vector<std::string> out;
        for (const auto &e : elements(key)) out.push_back(e.second);
        return out;
    }
    std::string json() const { return toJson(bytes_.data()); }

  private:
    std::string bytes_;
    vorn_bson doc_;
};

// The measurements that input_.statistics turns into, in the order of its five values; unlike the
// sampling counters they carry no tags key.
const std::vector<std::string> kStatisticsJson = {
    R"({"name":"NumSent","value":11})",      R"({"name":"NumOverflowed","value":12})",
    R"({"name":"NumFailed","value":13})",    R"({"name":"TotalEvents","value":14})",
    R"({"name":"QueueLargest","value":15})",
};

// A fresh, empty settings store (no sampling counters unless a test decides
// requests), host facts from a fixture tree and fixed system facts.
class MetricsMessageTest : public DecisionTest {
  protected:
    // Flush interval 30 and statistics 11..15 give the messages known values to check.
    MetricsMessageTest() : host_(probeOptions()) {
        input_.metrics_flush_interval = 30;
        input_.statistics = {11, 12, 13, 14, 15};
    }
    static HostProbeOptions probeOptions() {
        HostProbeOptions options;
        options.test_only_root = kHostRoot;
        return options;
    }
    // Each call builds a new message from the current state; building it clears the reported
    // metrics, which the tests below rely on.
    Decoded metricsMessage() { return Decoded(generateMetricsMessage(input_, facts_, host_, metrics_)); }
    Decoded customMessage() { return Decoded(generateCustomMetricsMessage(input_, host_, custom_)); }

    MetricsMessageInput input_;
    SystemFacts facts_;
    HostProbes host_;
    TransactionMetrics metrics_;
    CustomMetrics custom_;
};

// Wall-clock microseconds, taken before and after building a message to bound its Timestamp_u.
int64_t nowMicroseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TEST_F(MetricsMessageTest, HeaderKeysInOrderWithTheirValues) {
    input_.hostname_alias = "web-1";
    facts_.uname_sysname = "Linux";
    facts_.uname_release = "6.1.0";
    const int64_t before = nowMicroseconds();
    Decoded m = metricsMessage();
    const int64_t after = nowMicroseconds();

    // ConfiguredHostname and the two uname keys are present here because the test set them.
    EXPECT_EQ(
        (std::vector<std::string>{"ConfiguredHostname", "Distro", "TID", "UnameSysName", "UnameVersion", "IPAddresses",
                                  "Timestamp_u", "MetricsFlushInterval", "measurements", "histograms"}),
        m.keys());
    EXPECT_EQ("web-1", m.string("ConfiguredHostname"));
    EXPECT_EQ("Debian 12.5", m.string("Distro"));
    EXPECT_EQ(vorn_kernel_thread_id(), m.int64("TID"));
    EXPECT_EQ("Linux", m.string("UnameSysName"));
    EXPECT_EQ("6.1.0", m.string("UnameVersion"));
    EXPECT_GE(m.int64("Timestamp_u"), before);
    EXPECT_LE(m.int64("Timestamp_u"), after);
    EXPECT_EQ(30, m.int64("MetricsFlushInterval"));
    // Only each address element's type is checked: each must be a string.
    vorn_bson_iterator it, address;
    ASSERT_EQ(VORN_BSON_ARRAY, m.find("IPAddresses", &it));
    vorn_bson_iterator_subiterator(&it, &address);
    while (vorn_bson_iterator_next(&address)) EXPECT_EQ(VORN_BSON_STRING, vorn_bson_iterator_type(&address));
}

TEST_F(MetricsMessageTest, QuietCycleWithoutAliasOrSystemFacts) {
    Decoded m = metricsMessage();
    // Without an alias or uname facts those keys are left out rather than written empty. With no
    // sampling decision made, the measurements are only the five statistics.
    EXPECT_EQ((std::vector<std::string>{"Distro", "TID", "IPAddresses", "Timestamp_u", "MetricsFlushInterval",
                                        "measurements", "histograms"}),
              m.keys());
    EXPECT_EQ(kStatisticsJson, m.elementJson("measurements"));
    EXPECT_TRUE(m.elements("histograms").empty());
}

TEST_F(MetricsMessageTest, MeasurementsRunCountersStatisticsSystemFactsThenSpans) {
    // One record and one ordinary decision through DecisionTest give the sampling counters their
    // values: one request, one trace and one sample.
    add_record(TestRecord());
    vorn_decision_request_t request = ordinary_request();
    vorn_decision_result_t result;
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    facts_.load1 = 0.5;
    facts_.total_ram = 8000;
    facts_.free_ram = 3000;
    facts_.process_ram = 4096;
    metrics_.processSpan(SpanMessage("svc", "home", 1000));

    std::vector<std::pair<std::string, std::string>> got = Decoded(metricsMessage()).elements("measurements");
    // The order is sampling counters (tags present but empty), statistics, system facts (no tags),
    // then span measurements. A plain span is tagged by TransactionName only, and its sum is
    // written as a double.
    const std::vector<std::string> expected = {
        R"({"name":"RequestCount","tags":{},"value":1})",
        R"({"name":"TokenBucketExhaustionCount","tags":{},"value":0})",
        R"({"name":"TraceCount","tags":{},"value":1})",
        R"({"name":"SampleCount","tags":{},"value":1})",
        R"({"name":"ThroughTraceCount","tags":{},"value":0})",
        R"({"name":"ThroughIgnoredCount","tags":{},"value":0})",
        R"({"name":"TriggeredCount","tags":{},"value":0})",
        R"({"name":"SampleRate","tags":{},"value":1000000})",
        R"({"name":"SampleSource","tags":{},"value":6})",
        kStatisticsJson[0],
        kStatisticsJson[1],
        kStatisticsJson[2],
        kStatisticsJson[3],
        kStatisticsJson[4],
        R"({"name":"Load1","value":0.5})",
        R"({"name":"TotalRAM","value":8000})",
        R"({"name":"FreeRAM","value":3000})",
        R"({"name":"ProcessRAM","value":4096})",
        R"({"name":"TransactionResponseTime","count":1,"sum":1000.0,"tags":{"TransactionName":"home"}})",
    };
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Element keys must run "0", "1", ... with no gaps.
        EXPECT_EQ(std::to_string(i), got[i].first);
        EXPECT_EQ(expected[i], got[i].second);
    }
}

TEST_F(MetricsMessageTest, SpansBecomeMeasurementsAndDecodableHistogramsOnce) {
    // Two HTTP spans of one transaction, lasting 1000 and 3000 µs.
    metrics_.processSpan(HttpSpanMessage("svc", "home", 1000, 200, "GET", 0));
    metrics_.processSpan(HttpSpanMessage("svc", "home", 3000, 200, "GET", 0));
    Decoded m = metricsMessage();

    std::vector<std::string> measurements = m.elementJson("measurements");
    // No sampling decision was made here, so the first five measurements are the statistics;
    // dropping them leaves only the span measurements to compare.
    measurements.erase(measurements.begin(), measurements.begin() + kStatisticsJson.size());
    // Each HTTP span measurement has count 2 and sum 1000 + 3000. The three differ only by tags:
    // method, status, or neither.
    const char *tail = R"(,"count":2,"sum":4000.0,"tags":{)";
    EXPECT_EQ(
        (std::vector<std::string>{
            std::string(R"({"name":"TransactionResponseTime")") + tail +
                R"("HttpMethod":"GET","SN":"svc","TransactionName":"home"}})",
            std::string(R"({"name":"TransactionResponseTime")") + tail +
                R"("HttpStatus":"200","SN":"svc","TransactionName":"home"}})",
            std::string(R"({"name":"TransactionResponseTime")") + tail + R"("SN":"svc","TransactionName":"home"}})",
        }),
        measurements);

    // Histograms in key order: "svc&" (service), then "svc&home".
    std::vector<std::pair<std::string, std::string>> histograms = m.elements("histograms");
    ASSERT_EQ(2u, histograms.size());
    const char *expected_tags[] = {R"("tags":{"SN":"svc"}})", R"("tags":{"SN":"svc","TransactionName":"home"}})"};
    // Walks the array directly to reach each histogram's encoded string.
    vorn_bson_iterator it, element, field;
    ASSERT_EQ(VORN_BSON_ARRAY, m.find("histograms", &it));
    vorn_bson_iterator_subiterator(&it, &element);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::to_string(i), histograms[i].first);
        EXPECT_EQ(0u, histograms[i].second.find(R"({"name":"TransactionResponseTime","value":")"));
        EXPECT_NE(std::string::npos, histograms[i].second.find(expected_tags[i]));

        ASSERT_EQ(VORN_BSON_OBJECT, vorn_bson_iterator_next(&element));
        vorn_bson_iterator_subiterator(&element, &field);
        // Skips the name field; the next field must be the encoded histogram string.
        vorn_bson_iterator_next(&field);
        ASSERT_EQ(VORN_BSON_STRING, vorn_bson_iterator_next(&field));
        std::unique_ptr<HdrHistogram> decoded = HdrHistogram::decode(vorn_bson_iterator_string(&field));
        ASSERT_TRUE(decoded);
        // Both the service histogram and the transaction histogram hold both spans.
        EXPECT_EQ(2, decoded->totalCount());
        EXPECT_EQ(1, decoded->countAtValue(1000));
        EXPECT_EQ(1, decoded->countAtValue(3000));
        EXPECT_EQ(Histogram::kHighestTrackableValue, decoded->highestTrackableValue());
        EXPECT_EQ(kDefaultHistogramPrecision, decoded->significantFigures());
    }

    // Reported means gone: the next message starts from nothing.
    EXPECT_TRUE(metrics_.measurements().empty());
    EXPECT_TRUE(metrics_.histograms().empty());
    Decoded next = metricsMessage();
    EXPECT_EQ(kStatisticsJson, next.elementJson("measurements"));
    EXPECT_TRUE(next.elements("histograms").empty());
}

TEST_F(MetricsMessageTest, RefusedNameIsReportedInExactlyOneMessage) {
    // With a limit of 1, "svc&a" takes the only place, so b and c are refused.
    metrics_.setMaxTransactions(1);
    ASSERT_EQ(1, metrics_.isWithinLimit("svc", "a"));
    ASSERT_EQ(0, metrics_.isWithinLimit("svc", "b"));
    ASSERT_EQ(0, metrics_.isWithinLimit("svc", "c"));

    Decoded first = metricsMessage();
    std::vector<std::string> keys = first.keys();
    ASSERT_EQ(1, std::count(keys.begin(), keys.end(), "TransactionNameOverflow"));
    // The flag comes right before measurements and appears once, though two names were refused.
    EXPECT_EQ("measurements", *(std::find(keys.begin(), keys.end(), "TransactionNameOverflow") + 1));
    vorn_bson_iterator it;
    ASSERT_EQ(VORN_BSON_BOOL, first.find("TransactionNameOverflow", &it));
    EXPECT_TRUE(vorn_bson_iterator_bool(&it));

    // The set was emptied: a new name fits again, and no refusal happened since.
    EXPECT_EQ(1, metrics_.isWithinLimit("svc", "b"));
    // With no refusal since the last message the flag key is absent, and find returns 0.
    EXPECT_EQ(0, metricsMessage().find("TransactionNameOverflow", &it));
}

TEST_F(MetricsMessageTest, LongNamesAndTagsAreCut) {
    const std::string name(300, 'n'), key(100, 'k'), value(300, 'v');
    // With reportSum false the result has a count but no sum. The name and tag value are cut to
    // 255 characters and the tag key to 64.
    metrics_.recordMeasurement(name, {{key, value}}, 1, false, 0);
    // The long measurement comes last, after the statistics.
    std::string json = metricsMessage().elementJson("measurements").back();
    EXPECT_EQ(R"({"name":")" + std::string(255, 'n') + R"(","count":1,"tags":{")" + std::string(64, 'k') + R"(":")" +
                  std::string(255, 'v') + R"("}})",
              json);
}

TEST_F(MetricsMessageTest, CustomMetricsMessageKeyByKey) {
    input_.hostname_alias = "web-1";
    const vorn_metric_tag tags[] = {{"k", "v"}};
    // As the expected output shows, the first bool decides whether a sum is reported and the
    // second whether a HostTag "true" tag is added.
    custom_.processCustomMetricMessage(CustomMetricMessage("svc", "latency", 2.5, 1, true, true, tags, 1));
    // With no service and no tags, this measurement gets neither SN nor a tags key.
    custom_.processCustomMetricMessage(CustomMetricMessage(nullptr, "hits", 0, 3, false, false, nullptr, 0));
    Decoded m = customMessage();

    // Unlike the metrics message there is no Distro, no uname keys and no histograms, and IsCustom
    // comes right before measurements.
    EXPECT_EQ((std::vector<std::string>{"ConfiguredHostname", "TID", "IPAddresses", "Timestamp_u",
                                        "MetricsFlushInterval", "IsCustom", "measurements"}),
              m.keys());
    vorn_bson_iterator it;
    ASSERT_EQ(VORN_BSON_BOOL, m.find("IsCustom", &it));
    EXPECT_TRUE(vorn_bson_iterator_bool(&it));
    EXPECT_EQ(30, m.int64("MetricsFlushInterval"));
    // Measurements come in key order, "hits" before "latency".
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"0", R"({"name":"hits","count":3})"},
                  {"1", R"({"name":"latency","count":1,"sum":2.5,"tags":{"HostTag":"true","SN":"svc","k":"v"}})"},
              }),
              m.elements("measurements"));
    // Building the custom message empties the custom metrics.
    EXPECT_TRUE(custom_.empty());
}

TEST_F(MetricsMessageTest, IntervalAddsACustomMessageOnlyWhenCustomMetricsWereRecorded) {
    std::deque<std::string> pending;
    // Without custom metrics an interval appends one message, the ordinary one.
    appendIntervalMessages(pending, input_, facts_, host_, metrics_, custom_);
    ASSERT_EQ(1u, pending.size());
    vorn_bson_iterator it;
    EXPECT_EQ(0, Decoded(pending[0]).find("IsCustom", &it));

    custom_.processCustomMetricMessage(CustomMetricMessage(nullptr, "hits", 0, 1, false, false, nullptr, 0));
    // Once a custom metric is recorded, the next interval appends two messages: the ordinary one,
    // then the custom one with IsCustom.
    appendIntervalMessages(pending, input_, facts_, host_, metrics_, custom_);
    ASSERT_EQ(3u, pending.size());
    EXPECT_EQ(0, Decoded(pending[1]).find("IsCustom", &it));
    EXPECT_EQ(VORN_BSON_BOOL, Decoded(pending[2]).find("IsCustom", &it));
}

TEST_F(MetricsMessageTest, PendingListKeepsTheNewestHundred) {
    std::deque<std::string> pending;
    // 101 intervals, each appending one message tagged by its flush interval 1..101.
    for (int i = 0; i < 101; ++i) {
        input_.metrics_flush_interval = i + 1;
        appendIntervalMessages(pending, input_, facts_, host_, metrics_, custom_);
    }
    ASSERT_EQ(kMaxPendingMetricsMessages, pending.size());
    // Only the oldest message, interval 1, was dropped, so the cap is 100 and the newest messages
    // are kept.
    EXPECT_EQ(2, Decoded(pending.front()).int64("MetricsFlushInterval"));
    EXPECT_EQ(101, Decoded(pending.back()).int64("MetricsFlushInterval"));
}

TEST(SystemFacts, ReadFromProcFiles) {
    // Read from the fixture root: load 0.42, and a process RAM the fixture gives as 2048 pages.
    SystemFacts facts = readSystemFacts(kHostRoot);
    ASSERT_TRUE(facts.load1);
    EXPECT_DOUBLE_EQ(0.42, *facts.load1);
    ASSERT_TRUE(facts.process_ram);
    EXPECT_EQ(2048 * static_cast<int64_t>(sysconf(_SC_PAGESIZE)), *facts.process_ram);
    ASSERT_TRUE(facts.uname_sysname);
    EXPECT_EQ("Linux", *facts.uname_sysname);
    ASSERT_TRUE(facts.total_ram && facts.free_ram);
    EXPECT_GT(*facts.total_ram, 0);

    // Under a missing root, load and process RAM are absent, but uname_release is still filled, so
    // it does not come from that root.
    SystemFacts missing = readSystemFacts(kHostRoot + "/no-such-dir");
    EXPECT_FALSE(missing.load1);
    EXPECT_FALSE(missing.process_ram);
    EXPECT_TRUE(missing.uname_release);

    // With no root, readSystemFacts reads the running host, and this process must report RAM above
    // 0.
    SystemFacts real = readSystemFacts();
    ASSERT_TRUE(real.process_ram);
    EXPECT_GT(*real.process_ram, 0);
}

}  // namespace
}  // namespace corvatide
