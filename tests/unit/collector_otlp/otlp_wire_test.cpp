// Event documents in, OTLP requests out, answers read back, and the export's
// settings and retry timing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "otlp_encode.h"
#include "otlp_exporter.h"
#include "otlp_span.h"
#include "vorn/bson.h"

using namespace corvatide::collector::otlp;

namespace {

// A trace event as the agent writes it.
std::string event_document() {
    // Builds the document through the vorn_bson buffer API; the finished bytes are copied into a
    // std::string before vorn_bson_buffer_destroy, after which data is not used.
    vorn_bson_buffer b;
    vorn_bson_buffer_init(&b);
    vorn_bson_append_string(&b, "_V", "1");
    // ReadsAnEventDocument expects the 20 bytes after the leading byte as the task id, 0x10 to
    // 0x23, and the next 8 as the op id 0xA1A2A3A4A5A6A7A8.
    vorn_bson_append_string(&b, "X-Trace", "2B101112131415161718191A1B1C1D1E1F20212223A1A2A3A4A5A6A7A801");
    vorn_bson_append_string(&b, "Label", "entry");
    vorn_bson_append_string(&b, "Layer", "cURL");
    vorn_bson_append_double(&b, "Ratio", 0.5);
    vorn_bson_append_int(&b, "IsService", 1);
    vorn_bson_append_bool(&b, "Flag", 1);
    // Both binary fields use subtype 0, yet the reader returns RemoteURL as a string and Raw as
    // bytes.
    vorn_bson_append_binary(&b, "RemoteURL", 0, "http://x/", 9);
    vorn_bson_append_binary(&b, "Raw", 0, "\x01\x02", 2);
    vorn_bson_append_start_object(&b, "Args");
    vorn_bson_append_int(&b, "n", 2);
    vorn_bson_append_finish_object(&b);
    // A null field, which read_event leaves out of the attributes.
    vorn_bson_append_null(&b, "Nothing");
    // Edge appears twice; both values are kept, in order, in e.edges.
    vorn_bson_append_string(&b, "Edge", "0102030405060708");
    vorn_bson_append_string(&b, "Edge", "1112131415161718");
    vorn_bson_append_string(&b, "SN", "shop");
    vorn_bson_append_long(&b, "TID", 77);
    vorn_bson_append_long(&b, "Timestamp_u", 1700000000123456);
    vorn_bson_append_string(&b, "Hostname", "web1");
    char *data = vorn_bson_buffer_finish(&b);
    std::string out(data, vorn_bson_size_from_buffer(data));
    vorn_bson_buffer_destroy(&b);
    return out;
}

Span sample_span() {
    Span s;
    for (int i = 0; i < 16; i++) s.trace_id[i] = static_cast<uint8_t>(i);
    s.span_id = 0x0102030405060708;
    s.parent_span_id = 0xA1A2A3A4A5A6A7A8;
    s.name = "PHP";
    s.kind = kKindServer;
    s.start_unix_nano = 1700000000123456000;
    s.end_unix_nano = 1700000000223456000;
    s.attributes = {{"s", Value::of_string("a\"\xff")},
                    {"i", Value::of_int(-3)},
                    {"b", Value::of_bool(true)},
                    {"d", Value::of_double(1.5)},
                    {"y", Value::of_bytes("\x01")}};
    s.events.push_back({5, "exception", {{"exception.type", Value::of_string("E")}}});
    s.status = kStatusError;
    s.service_name = "shop";
    s.host_name = "web1";
    return s;
}

}  // namespace

// Checks which keys read_event takes as structure (_V, X-Trace, Label, Layer, Edge, SN,
// Timestamp_u, Hostname) and which become attributes.
TEST(OtlpWire, ReadsAnEventDocument) {
    const std::string doc = event_document();
    Event e;
    std::string error;
    ASSERT_TRUE(read_event(reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), e, error)) << error;
    EXPECT_EQ(e.label, "entry");
    EXPECT_EQ(e.layer, "cURL");
    EXPECT_EQ(e.task_len, 20u);
    EXPECT_EQ(e.task_id[0], 0x10);
    EXPECT_EQ(e.op_id, 0xA1A2A3A4A5A6A7A8u);
    EXPECT_EQ(e.edges, (std::vector<uint64_t>{0x0102030405060708u, 0x1112131415161718u}));
    EXPECT_EQ(e.timestamp_us, 1700000000123456);
    EXPECT_EQ(e.hostname, "web1");
    EXPECT_EQ(e.service_name, "shop");
    // A map keeps one entry per key, so its size counts distinct attribute keys: Ratio, IsService,
    // Flag, RemoteURL, Raw, Args and TID.
    std::map<std::string, Value> a(e.attributes.begin(), e.attributes.end());
    EXPECT_EQ(a.size(), 7u) << "structural keys and nulls are not attributes";
    EXPECT_EQ(a["Ratio"], Value::of_double(0.5));
    EXPECT_EQ(a["IsService"], Value::of_int(1));
    EXPECT_EQ(a["Flag"], Value::of_bool(true));
    EXPECT_EQ(a["RemoteURL"], Value::of_string("http://x/"));
    EXPECT_EQ(a["Raw"], Value::of_bytes("\x01\x02"));
    // A nested object becomes its JSON text.
    EXPECT_EQ(a["Args"], Value::of_string("{\"n\":2}"));
    EXPECT_EQ(a["TID"], Value::of_int(77));
}

// Only memory safety is tested for the truncations; their results are ignored.
TEST(OtlpWire, RefusesDamagedDocumentsWithoutReadingPastThem) {
    const std::string doc = event_document();
    Event e;
    std::string error;
    // Every truncation, with the length field telling the truth about the cut.
    for (size_t n = 0; n < doc.size(); n++) {
        std::string cut = doc.substr(0, n);
        // Below 4 bytes there is no room for the length header. From 4 on, the header is
        // overwritten with n in host byte order, so for n = 10 it claims 10 bytes and byte 9 is
        // forced to the zero terminator.
        if (n >= 4) {
            const uint32_t len = static_cast<uint32_t>(n);
            std::memcpy(&cut[0], &len, 4);
        }
        if (n > 0) cut.back() = '\0';
        // Heap copy of exactly n bytes, so that the sanitizers see any overread.
        std::vector<uint8_t> bytes(cut.begin(), cut.end());
        read_event(bytes.data(), bytes.size(), e, error);
    }
    // Only the first X-Trace must be accepted; the others have zeros where the task id goes, too
    // few hex digits, or non-hex characters.
    const struct {
        const char *xtrace;
        bool ok;
    } xtraces[] = {{"2B101112131415161718191A1B1C1D1E1F20212223A1A2A3A4A5A6A7A801", true},
                   {"2B0000000000000000000000000000000000000000A1A2A3A4A5A6A7A801", false},
                   {"2B1011", false},
                   {"2B10111213141516171819ZZ1B1C1D1E1F20212223A1A2A3A4A5A6A7A801", false}};
    for (const auto &x : xtraces) {
        vorn_bson_buffer b;
        vorn_bson_buffer_init(&b);
        vorn_bson_append_string(&b, "X-Trace", x.xtrace);
        char *data = vorn_bson_buffer_finish(&b);
        // Each document holds X-Trace alone, so for the first case no other key is needed to
        // succeed.
        EXPECT_EQ(read_event(reinterpret_cast<const uint8_t *>(data), vorn_bson_size_from_buffer(data), e, error), x.ok)
            << x.xtrace;
        vorn_bson_buffer_destroy(&b);
    }
}

// Pins the whole OTLP/JSON text: ids as lowercase hex, 64-bit integers and times as decimal
// strings, bytes as base64 (0x01 is AQ==), the 0xFF byte replaced by U+FFFD (EF BF BD) and the
// quote escaped. Resource attributes come first, service.name then host.name.
TEST(OtlpWire, JsonEncoding) {
    const std::string json = encode_json({sample_span()}, Scope());
    EXPECT_EQ(json,
              "{\"resourceSpans\":[{\"resource\":{\"attributes\":["
              "{\"key\":\"service.name\",\"value\":{\"stringValue\":\"shop\"}},"
              "{\"key\":\"host.name\",\"value\":{\"stringValue\":\"web1\"}}]},"
              "\"scopeSpans\":[{\"scope\":{\"name\":\"corvatide-collector\"},\"spans\":[{"
              "\"traceId\":\"000102030405060708090a0b0c0d0e0f\",\"spanId\":\"0102030405060708\","
              "\"parentSpanId\":\"a1a2a3a4a5a6a7a8\",\"name\":\"PHP\",\"kind\":2,"
              "\"startTimeUnixNano\":\"1700000000123456000\",\"endTimeUnixNano\":\"1700000000223456000\","
              "\"attributes\":[{\"key\":\"s\",\"value\":{\"stringValue\":\"a\\\"\xEF\xBF\xBD\"}},"
              "{\"key\":\"i\",\"value\":{\"intValue\":\"-3\"}},{\"key\":\"b\",\"value\":{\"boolValue\":true}},"
              "{\"key\":\"d\",\"value\":{\"doubleValue\":1.5}},{\"key\":\"y\",\"value\":{\"bytesValue\":\"AQ==\"}}],"
              "\"events\":[{\"timeUnixNano\":\"5\",\"name\":\"exception\",\"attributes\":[{\"key\":"
              "\"exception.type\",\"value\":{\"stringValue\":\"E\"}}]}],\"status\":{\"code\":2}}]}]}]}");
}

// Walks the top level of the message: every field must have tag byte 0x0A, field 1 with a
// length-delimited body, so each step reads the varint length and skips that many bytes.
TEST(OtlpWire, ProtobufGroupsSpansByResource) {
    Span a = sample_span(), b = sample_span(), c = sample_span();
    b.service_name = "other";
    const std::string one = encode_protobuf({a}, Scope());
    const std::string three = encode_protobuf({a, b, c}, Scope());
    // Field 1 (resource_spans) twice: a and c share their resource.
    size_t groups = 0;
    for (size_t pos = 0; pos < three.size();) {
        ASSERT_EQ(three[pos], '\x0A');
        pos++;
        uint64_t len = 0;
        // Varint: 7 bits per byte, lowest group first, while the high bit is set; for bytes 0x96
        // 0x01 the length is 0x16 + (1 << 7) = 150.
        for (int shift = 0;; shift += 7) {
            const uint8_t byte = static_cast<uint8_t>(three[pos++]);
            len |= uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        pos += len;
        groups++;
    }
    EXPECT_EQ(groups, 2u);
    EXPECT_GT(three.size(), 2 * one.size());
    // Strings are valid UTF-8 on the wire.
    EXPECT_NE(one.find("a\"\xEF\xBF\xBD"), std::string::npos);
}

TEST(OtlpWire, PartialSuccessAnswers) {
    PartialSuccess p;
    // An empty body is a full success: nothing rejected.
    EXPECT_TRUE(decode_response_protobuf("", p));
    EXPECT_EQ(p.rejected_spans, 0);
    // partial_success { rejected_spans: 3 error_message: "bad" }
    EXPECT_TRUE(decode_response_protobuf(std::string("\x0A\x07\x08\x03\x12\x03"
                                                     "bad",
                                                     9),
                                         p));
    EXPECT_EQ(p.rejected_spans, 3);
    EXPECT_EQ(p.error_message, "bad");
    // Field 1 claims 9 bytes but only one follows, so decoding fails.
    EXPECT_FALSE(decode_response_protobuf(std::string("\x0A\x09\x08", 3), p));
    // The JSON form takes the 64-bit count as a string and unescapes the message.
    EXPECT_TRUE(decode_response_json("{\"partialSuccess\":{\"rejectedSpans\":\"2\",\"errorMessage\":\"x\\\"y\"}}", p));
    EXPECT_EQ(p.rejected_spans, 2);
    EXPECT_EQ(p.error_message, "x\"y");
    EXPECT_TRUE(decode_response_json("{}", p));
    EXPECT_EQ(p.rejected_spans, 0);
    EXPECT_FALSE(decode_response_json("<html>", p));
}

TEST(OtlpWire, ConfigurationFromFlagsAndEnvironment) {
    const struct {
        const char *name;
        std::string flag;
        std::map<std::string, std::string> env;
        bool ok, enabled;
        std::string url;
    } cases[] = {
        {"nothing set", "", {}, true, false, ""},
        {"flag, bare", "http://127.0.0.1:4318", {}, true, true, "http://127.0.0.1:4318/v1/traces"},
        {"flag with a path", "http://127.0.0.1:4318/in", {}, true, true, "http://127.0.0.1:4318/in"},
        {"base variable", "", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1/"}}, true, true, "http://h:1/v1/traces"},
        {"traces variable wins, as is",
         "",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2/x"}},
         true,
         true,
         "http://t:2/x"},
        {"grpc is refused", "http://h:1", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, false, false, ""},
        {"other schemes are refused", "ftp://h:1", {}, false, false, ""},
        {"bad compression", "http://h:1", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}}, false, false, ""},
        {"bad timeout", "http://h:1", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}, false, false, ""},
        {"a header cannot smuggle a line",
         "http://h:1",
         {{"OTEL_EXPORTER_OTLP_HEADERS", "a=b%0D%0AX: y"}},
         false,
         false,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExporterConfig config;
        bool enabled = true;
        std::string error;
        // configure gets its environment as a lookup function, so each case sees only its own map
        // and none of the process environment.
        auto env = [&](const char *name) -> const char * {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(configure(c.flag, "", env, config, enabled, error), c.ok) << error;
        // A refused configuration leaves enabled and url unchecked.
        if (!c.ok) continue;
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(config.url, c.url);
    }

    // Header values are percent-decoded (%20 becomes a space) and names and values trimmed; the
    // traces-specific X-A replaces x-a from the base list, matching the name without regard to
    // case, and keeps its own spelling.
    std::map<std::string, std::string> env = {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
                                              {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Basic%20eA==, x-a = 1"},
                                              {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-A=2"},
                                              {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                                              {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500"},
                                              {"OTEL_SERVICE_NAME", "shop"}};
    ExporterConfig config;
    bool enabled = false;
    std::string error;
    ASSERT_TRUE(configure(
        "http://h:1", "",
        [&](const char *n) -> const char * {
            auto it = env.find(n);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        config, enabled, error))
        << error;
    EXPECT_TRUE(config.json);
    EXPECT_TRUE(config.gzip);
    // The traces-specific timeout is taken as milliseconds.
    EXPECT_EQ(config.timeout_ms, 2500);
    EXPECT_EQ(config.headers, (std::vector<std::string>{"Authorization: Basic eA==", "X-A: 2"}));
    EXPECT_EQ(config.assembler.default_service_name, "shop");
}

TEST(OtlpWire, RetryTiming) {
    // Among these statuses only 429, 502, 503 and 504 are retried; 500 is not.
    for (long status : {429L, 502L, 503L, 504L}) EXPECT_TRUE(retryable_status(status)) << status;
    for (long status : {400L, 401L, 404L, 413L, 500L}) EXPECT_FALSE(retryable_status(status)) << status;

    ExporterConfig config;
    config.backoff_initial_ms = 100;
    config.backoff_max_ms = 1000;
    std::mt19937_64 random(1);
    // Without a Retry-After (-1) the delay is drawn from [step / 2, step], step doubling from 100
    // ms and capped at 1000: 100, 200, 400, 800, then 1000 from retry 5 on. The fixed seed makes
    // the draws repeatable.
    for (int retry = 1; retry <= 8; retry++) {
        const long step = std::min(1000L, 100L << (retry - 1));
        for (int i = 0; i < 20; i++) {
            const long d = retry_delay_ms(config, retry, -1, random);
            EXPECT_GE(d, step / 2);
            EXPECT_LE(d, step);
        }
    }
    // A Retry-After in milliseconds is used as given, but never longer than retry_after_max_ms.
    EXPECT_EQ(retry_delay_ms(config, 1, 3000, random), 3000);
    EXPECT_EQ(retry_delay_ms(config, 1, 10000000, random), config.retry_after_max_ms);

    // parse_retry_after turns seconds into milliseconds, and an HTTP date into the time left after
    // the second argument, the current Unix time in seconds: 07:28:10 is 10 s after 1445412480, so
    // 10000. A past date gives 0, and text that is neither gives -1.
    EXPECT_EQ(parse_retry_after("7", 0), 7000);
    EXPECT_EQ(parse_retry_after(" 0 ", 0), 0);
    EXPECT_EQ(parse_retry_after("soon", 0), -1);
    EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:10 GMT", 1445412480), 10000);
    EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT", 1445412490), 0);
}
