// The collector service end to end: our client stack against the real local
// collector on loopback.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <thrift/transport/TTransportException.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

#include "support/local_collector.h"

namespace {

// Sized for 4 output characters per started 3-byte group plus the NUL that EVP_EncodeBlock
// appends; the returned length then trims that NUL. For the 7-byte garbage message: (7 + 2) / 3 =
// 3 groups, 12 characters plus 1, and n = 12. The result is standard padded base64, which is the
// form the tests search for in the stored "bson" fields.
std::string base64_of(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// One fixed host identity for every post, so the stored lines can be checked for its hostname, pid
// and MAC address verbatim.
wire::HostID identity() {
    wire::HostID id;
    id.__set_hostname("web-1");
    id.__set_pid(4242);
    id.__set_macAddresses({"02:00:00:00:00:01"});
    return id;
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// Fixture shared by every test in this file; its only job is process-wide signal setup, done once
// before the first test.
class CollectorProtocol : public ::testing::Test {
  protected:
    // With SIGPIPE ignored, writing to a socket whose peer has gone fails with an error instead of
    // killing the test process; the last test relies on this to see the stopped collector as a
    // transport exception.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

// One postEvents call carries three messages. The entry and the undecodable one land in
// events.jsonl in batch order, while the snapshot, whose Label is info and Spec profiling, goes to
// profiling.jsonl. Each stored line carries the raw bytes as base64 plus the API key and host
// identity of the call.
TEST_F(CollectorProtocol, PostedMessagesAreStoredByteExactAndDecoded) {
    LocalCollector collector;
    ASSERT_TRUE(collector.running());
    Client c = connect_client("localhost", collector.port());

    const std::string entry = bson_doc("entry", "php", 1);
    const std::string snapshot = bson_doc("info", "profiling", 2);
    // The explicit length 7 keeps the embedded zero bytes, where the const char * constructor
    // would stop.
    const std::string garbage("\x07\x00\x00\x00\x10x\x00", 7);  // truncated element
    wire::ResultMessage r;
    c.client->postEvents(r, "key-1", {entry, snapshot, garbage}, wire::EncodingType::BSON, identity());
    EXPECT_EQ(wire::ResultCode::OK, r.result);

    // Exactly two lines: the snapshot is not among the events, so events[0] is the entry and
    // events[1] the garbage.
    auto events = collector.wait_lines("events.jsonl", 2);
    ASSERT_EQ(2u, events.size());
    EXPECT_TRUE(contains(events[0], "\"bson\":\"" + base64_of(entry) + "\"")) << events[0];
    // The decoded form maps the three bson_doc arguments to Label, Spec and N.
    EXPECT_TRUE(contains(events[0], "\"document\":{\"Label\":\"entry\",\"Spec\":\"php\",\"N\":1}")) << events[0];
    EXPECT_TRUE(contains(events[0], "\"apiKey\":\"key-1\""));
    EXPECT_TRUE(contains(events[0], "\"hostname\":\"web-1\"") && contains(events[0], "\"pid\":4242"));
    EXPECT_TRUE(contains(events[0], "\"macAddresses\":[\"02:00:00:00:00:01\"]"));
    // A message that does not decode is still kept, bytes and all.
    EXPECT_TRUE(contains(events[1], "\"bson\":\"" + base64_of(garbage) + "\"")) << events[1];
    // A failed decode is recorded as an error field on the same line as its bytes.
    EXPECT_TRUE(contains(events[1], "\"error\":")) << events[1];
    // Profiling snapshots travel with the events but are stored apart.
    auto profiling = collector.wait_lines("profiling.jsonl", 1);
    ASSERT_EQ(1u, profiling.size());
    EXPECT_TRUE(contains(profiling[0], "\"bson\":\"" + base64_of(snapshot) + "\""));

    // Metrics and status messages go to their own files; an empty list is a
    // valid call.
    const struct {
        void (wire::CollectorClient::*call)(wire::ResultMessage &, const std::string &,
                                            const std::vector<std::string> &, int32_t, const wire::HostID &);
        const char *file;
    } posts[] = {{&wire::CollectorClient::postMetrics, "metrics.jsonl"},
                 {&wire::CollectorClient::postStatus, "status.jsonl"}};
    for (const auto &post : posts) {
        const std::string doc = bson_doc("status", post.file, 7);
        ((*c.client).*post.call)(r, "key-1", {doc}, wire::EncodingType::BSON, identity());
        EXPECT_EQ(wire::ResultCode::OK, r.result);
        auto lines = collector.wait_lines(post.file, 1);
        ASSERT_EQ(1u, lines.size()) << post.file;
        EXPECT_TRUE(contains(lines[0], "\"bson\":\"" + base64_of(doc) + "\"")) << lines[0];
    }
    // An empty batch is still answered OK and still counted as a call, but writes no event line.
    c.client->postEvents(r, "key-1", {}, wire::EncodingType::BSON, identity());
    EXPECT_EQ(wire::ResultCode::OK, r.result);

    // Four calls in order: the three-message postEvents, postMetrics, postStatus and the empty
    // postEvents, which is why the last one reports zero messages.
    auto calls = collector.wait_lines("calls.jsonl", 4);
    ASSERT_EQ(4u, calls.size());
    EXPECT_TRUE(contains(calls[0], "\"method\":\"postEvents\"") && contains(calls[0], "\"messages\":3"));
    EXPECT_TRUE(contains(calls[3], "\"method\":\"postEvents\"") && contains(calls[3], "\"messages\":0"));
    // read_lines reads the file as it is now; two lines means the empty batch added nothing.
    EXPECT_EQ(2u, read_lines(collector.out("events.jsonl")).size());
}

// With no settings file the collector answers with one default record; the test also checks the
// file that --port-file asks for.
TEST_F(CollectorProtocol, DefaultSettingsSampleEverything) {
    TempDir dir;
    LocalCollector collector("localhost", {"--port-file", dir.file("port")});
    ASSERT_TRUE(collector.running());
    // The port file holds a single line with the bound port in decimal, the same port the harness
    // reports.
    EXPECT_EQ(std::vector<std::string>{std::to_string(collector.port())}, read_lines(dir.file("port")));
    Client c = connect_client("localhost", collector.port());

    wire::HostID id;
    id.__set_hostname("web-1");
    wire::SettingsResult s;
    c.client->getSettings(s, "key-1", id, "2");
    // Read after the call returns, so the timestamp check allows 5 seconds either way between the
    // collector's clock reading and this one.
    const int64_t now = std::time(nullptr);
    EXPECT_EQ(wire::ResultCode::OK, s.result);
    ASSERT_EQ(1u, s.settings.size());
    const wire::VornSetting &d = s.settings[0];
    EXPECT_EQ(wire::VornSettingType::DEFAULT_SAMPLE_RATE, d.type);
    EXPECT_EQ("", d.layer);
    EXPECT_EQ("SAMPLE_START,SAMPLE_THROUGH_ALWAYS,TRIGGER_TRACE", d.flags);
    EXPECT_EQ(1000000, d.value);
    EXPECT_EQ(120, d.ttl);
    EXPECT_NEAR(now, d.timestamp, 5);
    // Each bucket argument is 8 bytes holding a double in the host's layout; memcpy copies it out
    // without the alignment and aliasing problems of a pointer cast. Every bucket must be at least
    // 100.
    for (const char *bucket : {"BucketCapacity", "BucketRate", "TriggerRelaxedBucketCapacity",
                               "TriggerRelaxedBucketRate", "TriggerStrictBucketCapacity", "TriggerStrictBucketRate"}) {
        auto it = d.arguments.find(bucket);
        ASSERT_NE(d.arguments.end(), it) << bucket;
        ASSERT_EQ(8u, it->second.size()) << bucket;
        double value;
        std::memcpy(&value, it->second.data(), 8);
        EXPECT_GE(value, 100.0) << bucket;
    }
    // at throws if the key is missing, which fails the test just as an empty value does.
    EXPECT_FALSE(d.arguments.at("SignatureKey").empty());

    // Each getSettings call is logged with the version string passed as the last argument, the
    // caller's hostname and the number of records returned.
    auto requests = collector.wait_lines("settings-requests.jsonl", 1);
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(contains(requests[0], "\"sondrelVersion\":\"2\"")) << requests[0];
    EXPECT_TRUE(contains(requests[0], "\"hostname\":\"web-1\"")) << requests[0];
    EXPECT_TRUE(contains(requests[0], "\"settings\":1")) << requests[0];
}

// The settings file is parsed per request: records start at [setting], fields are key = value, and
// arg.NAME values carry a type prefix that decides their byte form. The same client then sees each
// rewrite of the file on its next call, with no restart.
TEST_F(CollectorProtocol, SettingsFileIsServedAndReReadOnEveryRequest) {
    TempDir dir;
    const std::string file = dir.file("settings.conf");
    write_file(file,
               "# two records\n"
               "[setting]\n"
               "type = DEFAULT_SAMPLE_RATE\n"
               "flags = SAMPLE_START\n"
               "value = 250000\n"
               "ttl = 60\n"
               "timestamp = 1700000000\n"
               "[setting]\n"
               "type = LAYER_SAMPLE_RATE\n"
               "layer = my service\n"
               "value = 7\n"
               "arg.BucketRate = double:2.5\n"
               "arg.MetricsFlushInterval = int32:15\n"
               "arg.Blob = hex:00ff00\n"
               "arg.SignatureKey = string:k=#1\n");
    LocalCollector collector("localhost", {"--settings", file});
    ASSERT_TRUE(collector.running());
    Client c = connect_client("localhost", collector.port());

    wire::SettingsResult s;
    c.client->getSettings(s, "key", wire::HostID(), "2");
    ASSERT_EQ(2u, s.settings.size());
    // The type names in the file come back as their enum numbers: DEFAULT_SAMPLE_RATE as 2,
    // LAYER_SAMPLE_RATE as 3.
    EXPECT_EQ(2, s.settings[0].type);
    EXPECT_EQ("SAMPLE_START", s.settings[0].flags);
    EXPECT_EQ(250000, s.settings[0].value);
    EXPECT_EQ(60, s.settings[0].ttl);
    EXPECT_EQ(1700000000, s.settings[0].timestamp);
    // The first record has no arg. lines, so its argument map is empty.
    EXPECT_TRUE(s.settings[0].arguments.empty());
    const wire::VornSetting &layer = s.settings[1];
    EXPECT_EQ(3, layer.type);
    EXPECT_EQ("my service", layer.layer);
    double rate = 2.5;
    // double: stores the value's 8 raw bytes in host layout, so the expected string is built the
    // same way from a local 2.5.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&rate), 8), layer.arguments.at("BucketRate"));
    // int32:15 becomes 4 little-endian bytes, 0x0f first.
    EXPECT_EQ(std::string("\x0f\x00\x00\x00", 4), layer.arguments.at("MetricsFlushInterval"));
    EXPECT_EQ(std::string("\x00\xff\x00", 3), layer.arguments.at("Blob"));  // zero bytes survive
    // Only the first = splits a line, and # inside a value is not a comment, so k=#1 survives
    // whole.
    EXPECT_EQ("k=#1", layer.arguments.at("SignatureKey"));

    // A file with only a comment yields zero records and still an OK result.
    write_file(file, "# no records: a valid, empty answer\n");
    c.client->getSettings(s, "key", wire::HostID(), "2");
    EXPECT_EQ(wire::ResultCode::OK, s.result);
    EXPECT_TRUE(s.settings.empty());

    write_file(file, "[setting]\nvalue = many\n");  // broken: the last good answer stays
    c.client->getSettings(s, "key", wire::HostID(), "2");
    EXPECT_TRUE(s.settings.empty());
}

// Each invocation must exit with code 2. base holds an output directory plus a certificate and
// key, so every case except the one without a certificate fails only for the single bad option
// that with() appends.
TEST_F(CollectorProtocol, RefusesBadCommandLinesAndFiles) {
    TempDir dir;
    write_file(dir.file("bad-settings"), "value = 1\n");             // no [setting] first
    write_file(dir.file("bad-script"), "postEvents SOMETIMES 1\n");  // unknown answer
    // A repeat count of 0 is refused.
    write_file(dir.file("bad-count"), "ping TRY_LATER 0\n");
    const std::string keys[] = {"--cert", key_path("localhost.pem"), "--key", key_path("localhost.key")};
    std::vector<std::string> base = {"--out", dir.path(), keys[0], keys[1], keys[2], keys[3]};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    EXPECT_EQ(2, run_collector(with({"--settings", dir.file("bad-settings")})));
    EXPECT_EQ(2, run_collector(with({"--settings", dir.file("missing")})));
    EXPECT_EQ(2, run_collector(with({"--script", dir.file("bad-script")})));
    EXPECT_EQ(2, run_collector(with({"--script", dir.file("bad-count")})));
    EXPECT_EQ(2, run_collector({"--out", dir.path()}));  // no certificate
    EXPECT_EQ(2, run_collector(with({"--bogus", "1"})));
    // 44x is not wholly numeric and 70000 is beyond the TCP port range.
    EXPECT_EQ(2, run_collector(with({"--port", "44x"})));
    EXPECT_EQ(2, run_collector(with({"--port", "70000"})));
}

// A script line names a method, the result to return and how many times; the method answers
// normally once the count is used up. The script line ping 7 has no count and is used up by the
// next ping alone, as the second ping gets OK.
TEST_F(CollectorProtocol, ScriptedAnswersApplyToTheNextCalls) {
    TempDir dir;
    write_file(dir.file("script"),
               "postEvents TRY_LATER 2\n"
               "getSettings REDIRECT 1 127.0.0.1:4443\n"
               "ping 7\n");  // a code the client does not know passes through
    LocalCollector collector("localhost", {"--script", dir.file("script")});
    ASSERT_TRUE(collector.running());
    Client c = connect_client("localhost", collector.port());

    const std::string doc = bson_doc("entry", "php", 1);
    wire::ResultMessage r;
    // Two TRY_LATER answers from the count of 2, then the normal OK.
    for (int expected : {wire::ResultCode::TRY_LATER, wire::ResultCode::TRY_LATER, wire::ResultCode::OK}) {
        c.client->postEvents(r, "key", {doc}, wire::EncodingType::BSON, identity());
        EXPECT_EQ(expected, r.result);
    }
    // Refused batches are not stored; the accepted retry is, once.
    EXPECT_EQ(1u, collector.wait_lines("events.jsonl", 1).size());

    wire::SettingsResult s;
    c.client->getSettings(s, "key", wire::HostID(), "2");
    EXPECT_EQ(wire::ResultCode::REDIRECT, s.result);
    // A REDIRECT carries the script's fourth field in arg and no settings records.
    EXPECT_EQ("127.0.0.1:4443", s.arg);
    EXPECT_TRUE(s.settings.empty());
    c.client->getSettings(s, "key", wire::HostID(), "2");
    EXPECT_EQ(wire::ResultCode::OK, s.result);
    // The redirect was scripted once, so the second call gets the normal default record.
    EXPECT_EQ(1u, s.settings.size());

    c.client->ping(r, "key");
    EXPECT_EQ(7, r.result);
    c.client->ping(r, "key");
    EXPECT_EQ(wire::ResultCode::OK, r.result);

    // Seven calls: three postEvents, two getSettings, two ping. calls[0] is the first refused post
    // and calls[3] the redirected getSettings, whose arg is logged beside its result.
    auto calls = collector.wait_lines("calls.jsonl", 7);
    ASSERT_EQ(7u, calls.size());
    EXPECT_TRUE(contains(calls[0], "\"result\":1"));
    EXPECT_TRUE(contains(calls[3], "\"result\":4,\"arg\":\"127.0.0.1:4443\"")) << calls[3];
}

TEST_F(CollectorProtocol, ControlFileChangesAnswersWhileRunning) {
    TempDir dir;
    const std::string control = dir.file("control");
    // --api-key makes the collector check the key on each call; the control file is read while
    // running and changes the answers of later calls.
    LocalCollector collector("localhost", {"--control", control, "--api-key", "secret"});
    ASSERT_TRUE(collector.running());
    Client c = connect_client("localhost", collector.port());

    wire::ResultMessage r;
    c.client->ping(r, "secret");
    EXPECT_EQ(wire::ResultCode::OK, r.result);
    c.client->ping(r, "wrong");
    EXPECT_EQ(wire::ResultCode::INVALID_API_KEY, r.result);

    // * applies to any method and its count of 1 is taken by the next call, here a ping; always
    // keeps postStatus refused until cleared.
    write_file(control, "* LIMIT_EXCEEDED 1\npostStatus INVALID_API_KEY always\n");
    c.client->ping(r, "secret");
    EXPECT_EQ(wire::ResultCode::LIMIT_EXCEEDED, r.result);
    c.client->ping(r, "secret");
    EXPECT_EQ(wire::ResultCode::OK, r.result);
    for (int i = 0; i < 3; i++) {
        c.client->postStatus(r, "secret", {bson_doc("status", "x", i)}, wire::EncodingType::BSON, identity());
        EXPECT_EQ(wire::ResultCode::INVALID_API_KEY, r.result);
    }

    // clear drops every control rule, so postStatus is answered normally again; only this post is
    // stored, not the three refused ones.
    write_file(control, "clear\n");
    c.client->postStatus(r, "secret", {bson_doc("status", "x", 9)}, wire::EncodingType::BSON, identity());
    EXPECT_EQ(wire::ResultCode::OK, r.result);
    EXPECT_EQ(1u, collector.wait_lines("status.jsonl", 1).size());
}

TEST_F(CollectorProtocol, StopsWithClientsConnectedAndTheyNoticeIt) {
    // Holding the collector in a unique_ptr lets reset destroy it while the client still has its
    // connection open.
    auto collector = std::make_unique<LocalCollector>();
    ASSERT_TRUE(collector->running());
    Client c = connect_client("localhost", collector->port());
    wire::ResultMessage r;
    c.client->ping(r, "key");
    collector.reset();  // fails the test unless it exits 0 within 5 s
    // The next call on the dead connection must fail with a transport exception rather than hang
    // or kill the process.
    EXPECT_THROW(c.client->ping(r, "key"), apache::thrift::transport::TTransportException);
}

}  // namespace
