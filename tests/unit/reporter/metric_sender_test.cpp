// The metric sender against the local collector: settings into the store,
// remote configuration, metrics and custom-metrics messages, status
// messages, flushing and outages.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "ssl_fixture.h"
#include "support/child_process.h"
#include "support/metadata_server.h"
#include "vorn/decisions.h"
#include "vorn/settings.h"

namespace {

// Adds nothing to SslReporterTest; it only groups the tests below under the MetricSender name.
class MetricSender : public SslReporterTest {};

// Encodes `value` as four little-endian bytes, the form remote-configuration values take. For
// example, 258 becomes 02 01 00 00. The cast to uint32_t keeps a negative value's two's-complement
// bits, so -60 becomes C4 FF FF FF.
std::string int32_le(int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    std::string bytes(4, '\0');
    // Byte i takes bits 8i to 8i+7, so the least significant byte comes first.
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes;
}

// Pacing for reporters created while alive; restored afterwards.
class Timing {
  public:
    // Copies the global vorn_ssl_timing before `change` edits it in place, so the destructor can
    // put the whole struct back even when an assertion ends the test early.
    explicit Timing(const std::function<void(VornSslTiming &)> &change) : saved_(vorn_ssl_timing) {
        change(vorn_ssl_timing);
    }
    ~Timing() { vorn_ssl_timing = saved_; }

  private:
    // The pacing that was in effect when this object was built; the destructor writes it back
    // unchanged.
    VornSslTiming saved_;
};

// A local collector serving `settings` (the settings-file format), writing
// into `dir` so that a restarted collector appends to the same files.
std::unique_ptr<LocalCollector> collector_with(const TempDir &dir, const std::string &settings,
                                               std::vector<std::string> extra = {}) {
    // The settings go to disk before the collector starts. The TTL test later swaps this file for
    // one without settings and expects the answers to change.
    write_file(dir.file("settings.conf"), settings);
    // The caller's arguments come first and --settings follows them. `extra` is taken by value, so
    // the caller's vector is left untouched.
    extra.insert(extra.end(), {"--settings", dir.file("settings.conf")});
    return std::make_unique<LocalCollector>("localhost", extra);
}

// Sample everything, with buckets that never run dry, plus `more` lines.
std::string sample_all(const std::string &more = "") {
    // A single DEFAULT_SAMPLE_RATE record with the same value that makes svc-sampled sampled
    // below. Its buckets are 1000 deep and refill at 1000. `more` is appended inside the same
    // [setting] section, so its arg. lines become arguments of this record.
    return "[setting]\n"
           "type = DEFAULT_SAMPLE_RATE\n"
           "flags = SAMPLE_START,SAMPLE_THROUGH_ALWAYS\n"
           "value = 1000000\n"
           "ttl = 120\n"
           "arg.BucketCapacity = double:1000\n"
           "arg.BucketRate = double:1000\n" +
           more;
}

// The decoded documents of what the collector stored in `file`.
std::vector<std::string> documents(const LocalCollector &collector, const std::string &file = "metrics.jsonl") {
    // Holds one entry per stored line, so docs.size() counts every message the collector kept.
    std::vector<std::string> docs;
    for (const std::string &line : read_lines(collector.out(file))) {
        // Only the part from "document": onward is kept, so searches skip the call envelope; a
        // line without that key yields an empty string rather than being dropped.
        size_t at = line.find("\"document\":");
        docs.push_back(at == std::string::npos ? std::string() : line.substr(at));
    }
    return docs;
}

size_t count_containing(const std::vector<std::string> &texts, const std::string &part) {
    // Counts substring hits, so `part` also matches inside a longer token.
    size_t n = 0;
    for (const std::string &t : texts)
        if (t.find(part) != std::string::npos) n++;
    return n;
}

// A decision in a child process: the library keeps the record it used last
// for the whole process (one service per process, as under PHP), so each
// service gets a fresh process. 1 sampled, 0 not, -1 failed.
int sampled(const char *service) {
    // The lambda runs in a forked child and its return value becomes the child's status. It
    // returns 2 when the decision call fails.
    int status = run_in_child([service] {
        alarm(5);  // a lock some parent thread held at the fork: fail, never hang
        // The same request shape as the in-process decision in the metrics test; only the service
        // varies, and nullptr is accepted as a service (see the svc-other checks).
        vorn_decision_request_t request{2,       service, nullptr, -1, -1, -1, VORN_REQUEST_TYPE_REGULAR,
                                        nullptr, nullptr, 0};
        vorn_decision_result_t result{};
        if (vorn_tracing_decisions(&request, &result) != 0) return 2;
        return result.sampled ? 1 : 0;
    });
    // Passes 0 and 1 through. Any other status becomes -1: the 2 from a failed call, an alarm kill
    // or a crash.
    return status == 0 || status == 1 ? status : -1;
}

// Message counts of the collector's postMetrics calls.
std::vector<int> post_metrics_sizes(const std::string &calls_file) {
    // One entry per postMetrics call that carries a "messages" count, in file order, so an index
    // into the result counts calls.
    std::vector<int> sizes;
    for (const std::string &line : read_lines(calls_file)) {
        // Other methods in the same calls file are skipped.
        if (line.find("\"method\":\"postMetrics\"") == std::string::npos) continue;
        size_t at = line.find("\"messages\":");
        // 11 is the length of "messages": including both quotes and the colon, so atoi starts at
        // the digits. For example, ..."messages":3,... yields 3.
        if (at != std::string::npos) sizes.push_back(std::atoi(line.c_str() + at + 11));
    }
    return sizes;
}

}  // namespace

// Checks the delay until the next metrics message: the next multiple of the interval after the
// given time.
TEST_F(MetricSender, MessagesAlignToTheUtcMinute) {
    // A multiple of 60, so noon + s lies s seconds into a minute.
    const std::time_t noon = 1767268800;  // a full UTC minute
    struct Case {
        // Traces: interval 60 at second 15 waits 45. Interval 10 at second 15 waits 5, but at
        // second 20, exactly on a boundary, it waits a whole 10 rather than 0. Interval 15 at
        // second 44 waits 1. Interval 0 behaves as 60.
        int interval, second, expected;
    } cases[] = {
        {60, 15, 45}, {60, 0, 60}, {60, 59, 1},    {10, 15, 5}, {10, 20, 10},
        {15, 44, 1},  {1, 37, 1},  {120, 15, 105}, {0, 15, 45},  // an interval that slipped through counts as 60
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.interval << " at second " << c.second);
        EXPECT_EQ(c.expected, vorn_ssl_reporter::getMetricsMsgNextInterval(c.interval, noon + c.second));
    }
    // Host-id refreshes align to the minute alone: 60 on the boundary, 45 at second 15 and 1 at
    // second 59.
    EXPECT_EQ(60, vorn_ssl_reporter::getRefreshHostIdNextInterval(noon));
    EXPECT_EQ(45, vorn_ssl_reporter::getRefreshHostIdNextInterval(noon + 15));
    EXPECT_EQ(1, vorn_ssl_reporter::getRefreshHostIdNextInterval(noon + 59));
}

TEST_F(MetricSender, RemoteConfigurationOverDefaults) {
    vorn_init_options_t options = test_options();
    // These two options are the fallbacks that an answer without the keys restores (7 and 3). The
    // 60, 500 and -1 checked later are the reporter's own defaults.
    options.max_transactions = 7;
    options.events_flush_interval = 3;
    // An unused port means no collector: remote configuration is fed in directly through
    // processRemoteConfig.
    Reporter reporter(options, unused_port());
    ASSERT_EQ(0, reporter.init_result());
    vorn_ssl_reporter *ssl = reporter.get();
    LogLines log;

    using Config = vorn_ssl_reporter::RemoteConfig;
    // Each value is wrapped by int32_le, as the collector sends it.
    ssl->processRemoteConfig(Config{{"MetricsFlushInterval", int32_le(15)},
                                    {"MaxTransactions", int32_le(50)},
                                    {"MaxCustomMetrics", int32_le(20)},
                                    {"EventsFlushInterval", int32_le(9)},
                                    {"ProfilingInterval", int32_le(10)}});
    EXPECT_EQ(15, ssl->getMetricsFlushInterval());
    EXPECT_EQ(50, ssl->getMaxTransactions());
    EXPECT_EQ(20, ssl->getMaxCustomMetrics());
    EXPECT_EQ(9, ssl->getEventsFlushInterval());
    EXPECT_EQ(10, vorn_reporter_ssl_get_profiling_interval(ssl));
    EXPECT_TRUE(log.has("processRemoteConfig: Collector pushed down value for MetricsFlushInterval: 15"));
    EXPECT_TRUE(log.has("processRemoteConfig: Collector pushed down value for EventsFlushInterval: 9"));

    // An answer without the keys restores every default.
    ssl->processRemoteConfig(Config{{"SomethingElse", int32_le(1)}});
    // Each key missing from an answer falls back to its default instead of keeping the previous
    // value.
    EXPECT_EQ(60, ssl->getMetricsFlushInterval());
    EXPECT_EQ(7, ssl->getMaxTransactions());
    EXPECT_EQ(500, ssl->getMaxCustomMetrics());
    EXPECT_EQ(3, ssl->getEventsFlushInterval());
    EXPECT_EQ(-1, vorn_reporter_ssl_get_profiling_interval(ssl));

    struct Case {
        int32_t interval;
        bool accepted;
    } cases[] = {{15, true}, {120, true}, {1, true}, {45, false}, {0, false}, {-60, false}, {90, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interval);
        ssl->processRemoteConfig(Config{{"MetricsFlushInterval", int32_le(c.interval)}});
        // A rejected value does not keep the last accepted one. For example, after 1 is accepted,
        // 45 yields 60, not 1.
        EXPECT_EQ(c.accepted ? c.interval : 60, ssl->getMetricsFlushInterval());
    }
    EXPECT_TRUE(
        log.has("processRemoteConfig: Collector pushed down an invalid metrics flush interval: 45. Using "
                "default of 60"));

    // Values carry four little-endian bytes; fewer carry no integer.
    ssl->processRemoteConfig(Config{{"MaxTransactions", std::string("\x02\x01\x00\x00\xff", 5)}});
    EXPECT_EQ(258, ssl->getMaxTransactions());
    ssl->processRemoteConfig(Config{{"MaxTransactions", std::string("\x05", 1)}});
    // A single byte carries no integer, so MaxTransactions returns to the option's 7.
    EXPECT_EQ(7, ssl->getMaxTransactions());
}

TEST_F(MetricSender, CollectorSettingsReachTheStoreAndSamplingFollowsThem) {
    TempDir dir;
    // The default record has rate 0 plus an EventsFlushInterval argument; the layer record gives
    // svc-sampled the sampling value.
    auto collector = collector_with(dir,
                                    "[setting]\n"
                                    "type = DEFAULT_SAMPLE_RATE\n"
                                    "flags = SAMPLE_START,SAMPLE_THROUGH_ALWAYS\n"
                                    "value = 0\n"
                                    "ttl = 120\n"
                                    "arg.BucketCapacity = double:1000\n"
                                    "arg.BucketRate = double:1000\n"
                                    "arg.EventsFlushInterval = int32:4\n"
                                    "[setting]\n"
                                    "type = LAYER_SAMPLE_RATE\n"
                                    "layer = svc-sampled\n"
                                    "flags = SAMPLE_START,SAMPLE_THROUGH_ALWAYS\n"
                                    "value = 1000000\n"
                                    "ttl = 120\n"
                                    "arg.BucketCapacity = double:1000\n"
                                    "arg.BucketRate = double:1000\n");
    LogLines log;
    Reporter reporter(test_options(), collector->port());
    // The log line marks the settings answer as processed; the store check below still polls, in
    // case the store lags the log.
    ASSERT_TRUE(log.wait_for("metricSender: Processed settings update")) << log.all();
    EXPECT_TRUE(eventually([] { return vorn_settings_get_layer_sample_rate("svc-sampled") != nullptr; }));

    // Each call forks a fresh child, so each service's decision starts without a remembered
    // record.
    EXPECT_EQ(0, sampled("svc-other")) << "a rate of 0 stops tracing";
    EXPECT_EQ(0, sampled(nullptr));
    EXPECT_EQ(1, sampled("svc-sampled")) << "the layer record overrides the default for its service";
    // Arguments of the default record act as remote configuration, so 4 replaces the option value.
    EXPECT_EQ(4, reporter->getEventsFlushInterval()) << "remote configuration from the first setting's arguments";

    std::vector<std::string> requests = collector->wait_lines("settings-requests.jsonl", 1);
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(std::string::npos, requests[0].find("\"sondrelVersion\":\"2\""));
    // Settings requests carry pid 0, while metrics calls carry the real pid, as checked at the end
    // of the metrics test.
    EXPECT_NE(std::string::npos, requests[0].find("\"pid\":0")) << requests[0];
}

TEST_F(MetricSender, SettingsAreAskedForPeriodicallyAndExpireAfterTheirTtl) {
    TempDir dir;
    auto collector = collector_with(dir,
                                    "[setting]\n"
                                    "type = DEFAULT_SAMPLE_RATE\n"
                                    "flags = SAMPLE_START\n"
                                    "value = 1000000\n"
                                    "ttl = 1\n");
    LogLines log;
    // The timing is changed before the Reporter is built, since only reporters created while it
    // lives take it: settings are asked for every 300 ms and the expiry check is shortened.
    Timing timing([](VornSslTiming &t) {
        t.settings_interval_ms = 300;
        t.settings_expiry_ms = 50;
    });
    Reporter reporter(test_options(), collector->port());
    ASSERT_TRUE(eventually([] { return vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, nullptr, nullptr); }));
    // Three requests within the wait show the repeated asking, not a single request at start.
    EXPECT_GE(collector->wait_lines("settings-requests.jsonl", 3).size(), 3u) << "asked again at each interval";

    // The collector stops answering with settings: the last ones expire.
    write_file(dir.file("next.conf"), "# nothing\n");
    // rename replaces the file in one step, so the collector reads either the old content or the
    // new, never a partial write.
    ASSERT_EQ(0, std::rename(dir.file("next.conf").c_str(), dir.file("settings.conf").c_str()));
    EXPECT_TRUE(eventually(
        [] { return vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, nullptr, nullptr) == nullptr; }, 5s));
}

// With one-second intervals from the collector: transactions, histograms and
// the sampling counters in the metrics messages, the name limit's overflow
// flag in exactly one of them.
TEST_F(MetricSender, MetricsMessagesCarryTransactionsHistogramsAndCounters) {
    TempDir dir;
    auto collector = collector_with(dir, sample_all("arg.MetricsFlushInterval = int32:1\n"
                                                    "arg.MaxTransactions = int32:2\n"));
    LogLines log;
    Reporter reporter(test_options(), collector->port());
    vorn_ssl_reporter *ssl = reporter.get();
    // This log line shows the collector's arguments were applied, including the 1-second flush
    // interval checked next.
    ASSERT_TRUE(log.wait_for("processRemoteConfig: Collector pushed down value for MaxTransactions: 2"));
    EXPECT_EQ(1, ssl->getMetricsFlushInterval());
    // In this process: the counters it moves go into the next message.
    vorn_decision_request_t request{2, "shop", nullptr, -1, -1, -1, VORN_REQUEST_TYPE_REGULAR, nullptr, nullptr, 0};
    vorn_decision_result_t result{};
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    EXPECT_EQ(1, result.sampled);

    // The name set starts over with each message: retry until the third
    // name was refused within one interval.
    bool refused = false;
    // Each attempt uses fresh names a<n> and b<n>. If either is refused, the set is still full
    // from earlier names in the same interval and the attempt is skipped. c counts as refused only
    // when a and b took both slots of MaxTransactions 2 and no message reset the set in between.
    for (int attempt = 0; attempt < 20 && !refused; attempt++) {
        std::string a = "a" + std::to_string(attempt), b = "b" + std::to_string(attempt);
        if (!vorn_reporter_ssl_is_winthin_limit(ssl, "shop", a.c_str()) ||
            !vorn_reporter_ssl_is_winthin_limit(ssl, "shop", b.c_str()))
            continue;
        refused = vorn_reporter_ssl_is_winthin_limit(ssl, "shop", "c") == 0;
    }
    ASSERT_TRUE(refused);
    // Three spans of two transaction names. The second carries the POST method and 503 status that
    // the message check looks for.
    EXPECT_EQ(0, vorn_reporter_ssl_send_http_span(ssl, "shop", "checkout", 1500, 200, "GET", 0));
    EXPECT_EQ(0, vorn_reporter_ssl_send_http_span(ssl, "shop", "checkout", 2500, 503, "POST", 1));
    EXPECT_EQ(0, vorn_reporter_ssl_send_span(ssl, "shop", "batch", 700));

    // Waits for a document naming checkout and for at least three documents in all, so earlier
    // intervals are present to compare.
    ASSERT_TRUE(eventually([&] {
        std::vector<std::string> docs = documents(*collector);
        return count_containing(docs, "checkout") > 0 && docs.size() >= 3;
    }));
    std::vector<std::string> docs = documents(*collector);
    // The overflow flag appears in just one document, so it is cleared once reported.
    EXPECT_EQ(1u, count_containing(docs, "TransactionNameOverflow")) << "reported in the interval it happened";
    // Every stored document, not just most, must carry the 1-second interval.
    EXPECT_EQ(docs.size(), count_containing(docs, "\"MetricsFlushInterval\":1"));
    std::string with_spans;
    for (const std::string &d : docs)
        if (d.find("checkout") != std::string::npos) with_spans = d;
    for (const char *part : {"\"name\":\"TransactionResponseTime\"", "\"histograms\"",
                             "\"TransactionName\":\"checkout\"", "\"TransactionName\":\"batch\"",
                             "\"HttpMethod\":\"POST\"", "\"HttpStatus\":\"503\"", "\"NumSent\"", "\"Distro\""})
        EXPECT_NE(std::string::npos, with_spans.find(part)) << part << "\n" << with_spans;
    // The exact JSON, value 1 and all, found in one document only shows the counters are reset
    // after being sent.
    EXPECT_EQ(1u, count_containing(docs, "{\"name\":\"RequestCount\",\"tags\":{\"SN\":\"shop\"},\"value\":1}"))
        << "the sampling counters, reported once";
    EXPECT_EQ(1u, count_containing(docs, "{\"name\":\"SampleCount\",\"tags\":{\"SN\":\"shop\"},\"value\":1}"));

    // Every call carries the identity from the probes.
    std::vector<std::string> lines = read_lines(collector->out("metrics.jsonl"));
    ASSERT_FALSE(lines.empty());
    // The first call already carries this process's pid.
    EXPECT_NE(std::string::npos, lines[0].find("\"pid\":" + std::to_string(getpid()))) << lines[0];
}

TEST_F(MetricSender, CustomMetricsReachTheCollector) {
    TempDir dir;
    auto collector = collector_with(dir, sample_all("arg.MetricsFlushInterval = int32:1\n"));
    LogLines log;
    Reporter reporter(test_options(), collector->port());
    vorn_ssl_reporter *ssl = reporter.get();
    ASSERT_TRUE(log.wait_for("metricSender: Processed settings update"));

    vorn_metric_tag tags[] = {{"region", "eu"}};
    // Two additions to orders.total with the same tag combine into one entry, 12.5 + 7.5, giving
    // the "sum":20 checked below. logins is added with a count of 3 and no tags.
    EXPECT_EQ(1, vorn_reporter_ssl_add_custom_metric(ssl, "orders.total", 12.5, 1, 0, "shop", 1, tags, 1));
    EXPECT_EQ(1, vorn_reporter_ssl_add_custom_metric(ssl, "orders.total", 7.5, 1, 0, "shop", 1, tags, 1));
    EXPECT_EQ(1, vorn_reporter_ssl_add_custom_metric(ssl, "logins", 0, 3, 0, "shop", 0, nullptr, 0));
    EXPECT_EQ(1, vorn_reporter_ssl_custom_metric_ready(ssl));

    ASSERT_TRUE(eventually([&] { return count_containing(documents(*collector), "\"IsCustom\":true") > 0; }));
    std::vector<std::string> docs = documents(*collector);
    // Three additions within one interval yield one custom message, not one per call.
    ASSERT_EQ(1u, count_containing(docs, "\"IsCustom\":true")) << "one custom-metrics message for one interval";
    std::string custom;
    for (const std::string &d : docs)
        if (d.find("\"IsCustom\":true") != std::string::npos) custom = d;
    for (const char *part :
         {"\"name\":\"orders.total\"", "\"sum\":20", "\"region\":\"eu\"", "\"name\":\"logins\"", "\"count\":3"})
        EXPECT_NE(std::string::npos, custom.find(part)) << part << "\n" << custom;
}

// The event sender's batch goes over the same connection: one connect and
// one handshake for the whole reporter.
TEST_F(MetricSender, FlushPostsAMetricsMessageAndTheStatusQueueAtOnce) {
    // The default settings give a 60-second interval, so without a flush no message would come for
    // up to a minute.
    LocalCollector collector;  // default settings: a 60-second interval
    LogLines log;
    Reporter reporter(test_options(), collector.port());
    ASSERT_TRUE(log.wait_for("metricSender: Processed settings update"));
    ASSERT_EQ(60, reporter->getMetricsFlushInterval());
    std::string status = bson_doc("status", "status", 1);
    // send returns the number of bytes accepted, the full document here.
    ASSERT_EQ(static_cast<int>(status.size()), reporter.send(status, VORN_CHANNEL_STATUS));
    std::string event = bson_doc("event", "event", 1);
    ASSERT_EQ(static_cast<int>(event.size()), reporter.send(event));

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(reporter->flush(5000));
    // Finishing under 3 s shows the flush built and sent the message at once instead of waiting
    // for the minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(log.has("doFlushMetrics_ set to false"));
    EXPECT_GE(documents(collector).size(), 1u) << "built at once, not at the next minute";
    std::vector<Stored> stored_status = stored(collector, "status.jsonl");
    ASSERT_EQ(1u, stored_status.size());
    // The status document is stored byte for byte as sent.
    EXPECT_EQ(status, stored_status[0].bytes);
    std::vector<Stored> stored_events = stored(collector, "events.jsonl");
    ASSERT_EQ(1u, stored_events.size());
    EXPECT_EQ(event, stored_events[0].bytes);
    // A single connection log line for both senders.
    EXPECT_EQ(1u, log.count("connection (re)established")) << "both senders on one connection";
}

// A collector away for several intervals: the messages wait, and the first
// postMetrics after it is back carries them all.
TEST_F(MetricSender, PendingMessagesAllGoOutInOnePostAfterAnOutage) {
    // The port is chosen in advance so the restarted collector listens where the reporter keeps
    // connecting.
    int port = unused_port();
    TempDir dir;
    const std::string calls = dir.file("calls.jsonl");
    const std::string settings = sample_all("arg.MetricsFlushInterval = int32:1\n");
    LogLines log;
    // --out points at `dir`, so calls.jsonl is appended to across the restart and earlier calls
    // stay countable.
    auto collector = collector_with(dir, settings, {"--port", std::to_string(port), "--out", dir.path()});
    ASSERT_EQ(port, collector->port());
    Reporter reporter(test_options(), port);
    ASSERT_TRUE(eventually([&] { return !post_metrics_sizes(calls).empty(); }));

    // Destroying the collector starts the outage.
    collector.reset();
    // 3.5 s at a 1-second interval gives about three unsent messages.
    std::this_thread::sleep_for(3500ms);
    // The number of posts seen before the outage is the index of the first post after it.
    size_t posts_before = post_metrics_sizes(calls).size();

    collector = collector_with(dir, settings, {"--port", std::to_string(port), "--out", dir.path()});
    ASSERT_EQ(port, collector->port());
    ASSERT_TRUE(eventually([&] { return post_metrics_sizes(calls).size() > posts_before; }));
    int first_after = post_metrics_sizes(calls)[posts_before];
    EXPECT_GE(first_after, 3) << "every interval of the outage in the first call";
    // The upper bound allows for the intervals that pass while the collector restarts.
    EXPECT_LE(first_after, 6);
}

TEST_F(MetricSender, RefusedServiceKeyStopsItButNotTheEventSender) {
    TempDir dir;
    // Script lines read method, answer and count: the first getSettings call is answered
    // INVALID_API_KEY.
    write_file(dir.file("script"), "getSettings INVALID_API_KEY 1\n");
    LocalCollector collector("localhost", {"--script", dir.file("script")});
    LogLines log;
    Reporter reporter(test_options(), collector.port());
    ASSERT_TRUE(log.wait_for("metricSender: STOPPING"));
    EXPECT_TRUE(log.has("metricSender: Server responded: Invalid API key"));
    reporter.send(event_doc(1));
    // The event sender keeps working after the metric sender stops.
    EXPECT_EQ(1u, wait_stored(collector, 1).size());
    // Nothing waits for the stopped sender.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(reporter->flush(3000));
    // The flush returns well before its 3000 limit, since the stopped sender holds nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// CORVATIDE_EC2_METADATA_ADDRESS moves the cloud probe (here to a loopback
// server); what it finds goes to the collector with every call.
TEST_F(MetricSender, HostIdentityFromTheMetadataEndpointGoesWithEveryCall) {
    // Two metadata paths are answered with status 200, the values with a trailing newline.
    MetadataServer metadata({{"/latest/meta-data/instance-id", {200, "i-0abc\n"}},
                             {"/latest/meta-data/placement/availability-zone", {200, "eu-west-1a\n"}}});
    ASSERT_GT(metadata.port(), 0);
    const char *saved = std::getenv("CORVATIDE_EC2_METADATA_ADDRESS");
    std::string restore = saved ? saved : "127.0.0.1:1";
    setenv("CORVATIDE_EC2_METADATA_ADDRESS", ("127.0.0.1:" + std::to_string(metadata.port())).c_str(), 1);
    LocalCollector collector;
    Reporter reporter(test_options(), collector.port());
    // The address is set back right after the Reporter is built, yet the identity must still reach
    // every later call.
    setenv("CORVATIDE_EC2_METADATA_ADDRESS", restore.c_str(), 1);

    reporter.send(event_doc(1));
    reporter.send(bson_doc("status", "status", 1), VORN_CHANNEL_STATUS);
    EXPECT_TRUE(reporter->flush(5000));
    // The identity is checked on all three channels: events, status and metrics.
    for (const char *file : {"events.jsonl", "status.jsonl", "metrics.jsonl"}) {
        std::vector<std::string> lines = collector.wait_lines(file, 1);
        ASSERT_FALSE(lines.empty()) << file;
        EXPECT_NE(std::string::npos, lines[0].find("i-0abc")) << file << ": " << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find("eu-west-1a")) << file;
    }
}

TEST_F(MetricSender, MetadataEndpointFromTheEnvironmentIsRememberedForTheProcess) {
    const char *saved = std::getenv("CORVATIDE_EC2_METADATA_ADDRESS");
    std::string restore = saved ? saved : "127.0.0.1:1";
    setenv("CORVATIDE_EC2_METADATA_ADDRESS", "127.0.0.2:8080", 1);
    corvatide::HostProbeOptions options = vorn_ssl_host_probe_options(2500);
    EXPECT_EQ("127.0.0.2", options.metadata_address);
    EXPECT_EQ(8080, options.metadata_port);
    EXPECT_EQ(2500, options.metadata_timeout_ms);

    setenv("CORVATIDE_EC2_METADATA_ADDRESS", "127.0.0.3", 1);
    options = vorn_ssl_host_probe_options(1000);
    EXPECT_EQ("127.0.0.3", options.metadata_address);
    // Without a port, 80 is used.
    EXPECT_EQ(80, options.metadata_port);

    // A worker whose environment was cleared after the fork keeps the address.
    unsetenv("CORVATIDE_EC2_METADATA_ADDRESS");
    // Once unset, the last address seen is still used.
    EXPECT_EQ("127.0.0.3", vorn_ssl_host_probe_options(1000).metadata_address);
    setenv("CORVATIDE_EC2_METADATA_ADDRESS", restore.c_str(), 1);
    // A value set again is taken up again; without a colon, substr keeps the whole string.
    EXPECT_EQ(restore.substr(0, restore.find(':')), vorn_ssl_host_probe_options(1000).metadata_address);
}

// An exit must not wait on a collector that cannot be reached, nor sleep out
// the metric sender's pause: the message stays pending, the flush ends.
TEST_F(MetricSender, FlushWithoutACollectorEndsAtOnce) {
    // A 5 s idle pause that a flush under 1 s must not wait out.
    Timing timing([](VornSslTiming &t) { t.idle_sleep_ms = 5000; });
    LogLines log;
    Reporter reporter(test_options(), unused_port());
    // This line shows the sender is already in its connect-retry loop when the flush begins.
    ASSERT_TRUE(log.wait_for("metricSender.connect: Retry in"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(reporter->flush(4000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    auto destroy_took = 0ms;
    // destroy returns 1 here and reports how long it took.
    EXPECT_EQ(1, reporter.destroy(&destroy_took));
    EXPECT_LT(destroy_took, 1s);
}

// Refusals of each call: settings requests never give up; a metrics post
// keeps its messages for the retry; a status post gives up after the 21st.
TEST_F(MetricSender, RefusedCallsAreRetriedOrGivenUp) {
    TempDir dir;
    // Each refusal kind has a count: getSettings 3 times, postMetrics twice, postStatus on every
    // call.
    write_file(dir.file("script"),
               "getSettings TRY_LATER 3\n"
               "postMetrics LIMIT_EXCEEDED 2\n"
               "postStatus TRY_LATER always\n");
    auto collector =
        collector_with(dir, sample_all("arg.MetricsFlushInterval = int32:1\n"), {"--script", dir.file("script")});
    LogLines log;
    Reporter reporter(test_options(), collector->port());
    ASSERT_TRUE(log.wait_for("metricSender: Processed settings update", 10s)) << "after three refusals";
    // Status retries log the same "Try later" answer, so their lines are subtracted to leave only
    // the settings refusals.
    EXPECT_EQ(3u,
              log.count("metricSender: Server responded: Try later") - log.count("metricSender.postStatus: Retry in"));

    reporter.send(bson_doc("status", "status", 1), VORN_CHANNEL_STATUS);
    // 20 retries after the first refusal make 21 refused posts before the message is dropped.
    ASSERT_TRUE(log.wait_for("metricSender.postStatus: Exceeded max number of retries (20). Dropping message.", 15s));
    EXPECT_TRUE(stored(*collector, "status.jsonl").empty());

    // The refused metrics messages are retried, then delivered.
    EXPECT_TRUE(eventually([&] { return !documents(*collector).empty(); }));
    std::vector<int> sizes = post_metrics_sizes(collector->out("calls.jsonl"));
    // At least two refused posts and one accepted.
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(2u, log.count("metricSender: Server responded: Limit exceeded"));
    EXPECT_TRUE(log.has("metricSender.postMetrics: Retry in"));
}

// A redirect, at the start or during the exit flush, moves the metric
// sender with what it holds; the flush waits for the new connection.
struct RedirectCase {
    // The call the first collector answers with a redirect.
    const char *method;
    size_t settings_at_target;  // a redirected settings request is asked again there
};

// Runs the redirect test once per RedirectCase.
class MetricRedirect : public SslReporterTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(MetricRedirect, MovesTheMetricSenderToTheNewCollector) {
    const RedirectCase c = GetParam();
    LocalCollector target;
    TempDir dir;
    // The script redirects the first call of `method` to the target's port.
    write_file(dir.file("script"),
               std::string(c.method) + " REDIRECT 1 localhost:" + std::to_string(target.port()) + "\n");
    LocalCollector first("localhost", {"--script", dir.file("script")});
    LogLines log;
    vorn_init_options_t options = test_options();
    // Gives destroy's exit flush time to reconnect and post to the target.
    options.max_flush_wait_time = 3000;
    Reporter reporter(options, first.port());
    ASSERT_TRUE(log.wait_for("metricSender: Processed settings update"));
    EXPECT_EQ(1, reporter.destroy());
    // Only the one redirected call of that method reached the first collector.
    EXPECT_EQ((std::vector<int>{4}), call_results(first, c.method));
    // 1 when the settings request itself was redirected; 0 when settings were answered by the
    // first collector before postMetrics moved.
    EXPECT_EQ(c.settings_at_target, read_lines(target.out("settings-requests.jsonl")).size());
    EXPECT_EQ(1u, documents(target).size()) << "posted to the new collector before destroy returned";
    EXPECT_TRUE(documents(first).empty());
}

INSTANTIATE_TEST_SUITE_P(MetricSender, MetricRedirect,
                         ::testing::Values(RedirectCase{"getSettings", 1}, RedirectCase{"postMetrics", 0}),
                         [](const ::testing::TestParamInfo<RedirectCase> &info) {
                             // Test names take the redirected method, as in getSettings and
                             // postMetrics.
                             return std::string(info.param.method);
                         });
