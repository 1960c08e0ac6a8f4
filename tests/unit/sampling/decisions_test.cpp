/*
 * Exercises vorn_tracing_decisions, which returns a status code and fills a result with whether to
 * sample, the decision type, the rate and its source, the signature status and whether to record
 * metrics. Most cases sit in one table: each Case's setup edits a default TestRecord, the request
 * and the texts the request points to. The parameterised test then stores the record, runs one
 * decision with debug logging routed to a callback, and compares every result field and any
 * expected log line. Further tests cover argument checks, null inputs, per-service records and
 * counters, settings updates, bucket exhaustion, reporter readiness in a child process, and the
 * signature step called directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "decision_fixture.h"
#include "lifecycle/lifecycle_fixture.h"
#include "sampling/decisions_private.h"
#include "support/child_process.h"
#include "vorn/debug.h"
#include "vorn/decisions.h"
#include "vorn/settings.h"

namespace {

const char kTask[] = "0123456789ABCDEF0123456789ABCDEF01234567";
const char kOp[] = "89ABCDEF01234567";
const int kAny = -99;  // the draw decides; not checked

// Builds an x-trace text from a two-character header, kTask, kOp and two flag characters. The
// cases vary only the header ("2B", or "1B", which the expectations treat as version 1) and the
// flags ("01" sampled, "00" not).
std::string xtrace(const char *header, const char *flags) {
    return std::string(header) + kTask + kOp + flags;
}

const std::string kSampled = xtrace("2B", "01");
const std::string kUnsampled = xtrace("2B", "00");
const std::string kVersion1Sampled = xtrace("1B", "01");
const std::string kVersion1Unsampled = xtrace("1B", "00");

// Short names for the record flags. A default TestRecord has kStart | kAlways, and cases replace
// the whole set when they need another.
const uint16_t kStart = VORN_SETTINGS_FLAG_SAMPLE_START;
const uint16_t kThrough = VORN_SETTINGS_FLAG_SAMPLE_THROUGH;
const uint16_t kAlways = VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS;
const uint16_t kOverride = VORN_SETTINGS_FLAG_OVERRIDE;

// Expected outcome of one case, in the order the table rows list it: the return code, then result
// fields. sampled may be kAny to skip that check. auth_status -1 is what an unsigned request gets,
// as in the first row {0, 1, 0, 1000000, 6, -1, 1}.
struct Expect {
    int code;
    int sampled;
    int decision_type;
    int sample_rate;
    int sample_source;
    int auth_status;
    int record_metrics;
};

// Texts that a case's request points to; they live as long as the case runs.
struct Texts {
    std::string xtrace, options, signature;
};

// One table row; log, when set, must equal one whole captured message.
struct Case {
    const char *name;
    // Adjusts the default record, the local configuration and the request;
    // returns false to leave the store without a default record.
    std::function<bool(TestRecord &, vorn_decision_request_t &, Texts &)> setup;
    Expect expect;
    const char *log = nullptr;  // a line the decision must log, if any
};

// The text is kept in Texts so the pointer handed to the request stays valid until the decision
// has run.
void with_xtrace(vorn_decision_request_t &r, Texts &t, const std::string &text) {
    t.xtrace = text;
    r.in_xtrace = t.xtrace.c_str();
}

// Debug log callback registered with the vector as its context; only the message text is kept, and
// the level, module and source position are ignored.
void capture_log(void *lines, int, int, const char *, int, const char *msg) {
    static_cast<std::vector<std::string> *>(lines)->push_back(msg);
}

// Current time in whole seconds, used as the ts= value in trigger options.
std::string now_text() {
    return std::to_string(time(nullptr));
}

// A trigger-trace request signed with `key`, `age` seconds old.
void signed_trigger(vorn_decision_request_t &req, Texts &t, const char *key, long age) {
    req.request_type = VORN_REQUEST_TYPE_TRIGGER;
    // The options always carry the current time; the age moves only req.timestamp, which the age
    // cases show is what the timestamp check reads.
    t.options = "trigger-trace;ts=" + now_text();
    t.signature = sign(key, t.options);
    req.options = t.options.c_str();
    req.signature = t.signature.c_str();
    // A positive age puts the timestamp in the past, a negative one in the future.
    req.timestamp = time(nullptr) - age;
}

// Built once on first call, so the instantiation's range, its name generator and each test read
// the same rows by index.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"new trace sampled by the record",
         [](TestRecord &, vorn_decision_request_t &, Texts &) { return true; },
         {0, 1, 0, 1000000, 6, -1, 1},
         "vorn_sample_layer: sampling request"},
        {"incoming x-trace with flags 00 is not sampled",
         [](TestRecord &, vorn_decision_request_t &r, Texts &t) {
             // Flags 00 give -1 with sampled 0 but record_metrics 1, so the caller does not trace
             // yet the counters move.
             with_xtrace(r, t, kUnsampled);
             return true;
         },
         {-1, 0, 0, 1000000, 6, -1, 1},
         "vorn_sample_layer: passed in x-trace indicates that request is not being sampled"},
        {"incoming sampled x-trace continues",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // Through-always alone, with no start flag: the incoming sampled flag is still
             // followed.
             rec.flags = kAlways;
             with_xtrace(r, t, kSampled);
             return true;
         },
         {0, 1, 0, 1000000, 6, -1, 1}},
        {"version-1 x-trace is ignored: a new trace that the record does not start",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             rec.flags = kAlways;
             // A version-1 header is dropped, so this becomes a new trace, which kAlways alone
             // does not start.
             with_xtrace(r, t, kVersion1Sampled);
             return true;
         },
         {0, 0, 0, 1000000, 6, -1, 1},
         "vorn_sample_layer: passed in x-trace has wrong version, ignoring"},
        {"unsampled version-1 x-trace is ignored: a new trace starts",
         [](TestRecord &, vorn_decision_request_t &r, Texts &t) {
             // The unsampled flag is ignored along with the header, so the default flags start a
             // new trace.
             with_xtrace(r, t, kVersion1Unsampled);
             return true;
         },
         {0, 1, 0, 1000000, 6, -1, 1}},
        {"unparsable x-trace is ignored",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             // Malformed text is ignored, leaving a new trace under the default record.
             r.in_xtrace = "2b-not-an-x-trace";
             return true;
         },
         {0, 1, 0, 1000000, 6, -1, 1},
         "vorn_sample_layer: passed in x-trace seems invalid, ignoring"},
        {"sample-through continuation draws",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // With sample-through instead of through-always, the continuation draws against the
             // rate; at 1000000 the draw is logged as 1.
             rec.flags = kStart | kThrough;
             with_xtrace(r, t, kSampled);
             return true;
         },
         {0, 1, 0, 1000000, 6, -1, 1},
         "_vorn_should_sample(1000000): => 1"},
        {"continuation without through flags is not sampled",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // kStart alone: a sampled continuation is neither drawn nor always kept, so sampled
             // is 0 while the code is still 0.
             rec.flags = kStart;
             with_xtrace(r, t, kSampled);
             return true;
         },
         {0, 0, 0, 1000000, 6, -1, 1}},
        {"custom tracing mode 0 disables tracing and metrics",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             // Mode 0 from the caller gives -2, decision_type -1 and no metrics, while the rate
             // and source still report the record.
             r.custom_tracing_mode = 0;
             return true;
         },
         {-2, 0, -1, 1000000, 6, -1, 0}},
        {"local tracing mode 0 disables tracing",
         [](TestRecord &, vorn_decision_request_t &, Texts &) {
             // The local mode setting acts like a custom mode 0.
             vorn_settings_mode_set(0);
             return true;
         },
         {-2, 0, -1, 1000000, 6, -1, 0}},
        {"record without start flags disables tracing",
         [](TestRecord &rec, vorn_decision_request_t &, Texts &) {
             // Through only: without a start flag, tracing is off.
             rec.flags = kThrough;
             return true;
         },
         {-2, 0, -1, 1000000, 6, -1, 0}},
        {"custom tracing mode 1 enables tracing the record leaves off",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &) {
             // Custom mode 1 turns tracing on when the record's flags are all clear.
             rec.flags = 0;
             r.custom_tracing_mode = 1;
             return true;
         },
         {0, 1, 0, 1000000, 6, -1, 1}},
        {"override record caps a higher local rate",
         [](TestRecord &rec, vorn_decision_request_t &, Texts &) {
             // An override record at 100000 against a local rate of 500000: the result takes
             // 100000, with the record as source 6.
             rec.value = 100000;
             rec.flags = kOverride | kStart | kAlways;
             vorn_settings_rate_set(500000);
             return true;
         },
         {0, kAny, 0, 100000, 6, -1, 1}},
        {"override record keeps a lower local rate",
         [](TestRecord &rec, vorn_decision_request_t &, Texts &) {
             // The same record against a local rate of 50000: the lower local rate is used and the
             // source becomes 1, the local setting.
             rec.value = 100000;
             rec.flags = kOverride | kStart | kAlways;
             vorn_settings_rate_set(50000);
             return true;
         },
         {0, kAny, 0, 50000, 1, -1, 1}},
        {"override record cannot be switched on by a custom mode",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &) {
             // An override record with no start flag keeps tracing off even when the caller asks
             // for mode 1; the reported rate is the record's 0.
             rec.value = 0;
             rec.flags = kOverride;
             r.custom_tracing_mode = 1;
             return true;
         },
         {-2, 0, -1, 0, 6, -1, 0}},
        {"custom sample rate wins over local and record",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             // Custom and local rates are equal here, so source 7 shows that the custom rate is
             // chosen first, not merely the larger one.
             vorn_settings_rate_set(1000000);
             r.custom_sample_rate = 1000000;
             return true;
         },
         {0, 1, 0, 1000000, 7, -1, 1}},
        {"local sample rate wins over the record",
         [](TestRecord &rec, vorn_decision_request_t &, Texts &) {
             // Record rate 0 and local rate 1000000: the local rate samples, with source 1.
             rec.value = 0;
             vorn_settings_rate_set(1000000);
             return true;
         },
         {0, 1, 0, 1000000, 1, -1, 1}},
        {"unsigned trigger trace takes bucket 2",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &) {
             // Only bucket 2 holds a token, so a sampled trigger shows that the unsigned path
             // takes from it. Trigger decisions report rate 0 and source 0.
             rec.capacity[0] = rec.capacity[1] = 0;
             rec.capacity[2] = 1;
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             return true;
         },
         {0, 1, 1, 0, 0, -1, 1},
         "vorn_sample_layer: trigger tracing request"},
        {"unsigned trigger trace without a bucket-2 token is rate limited",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &) {
             // Buckets 0 and 1 keep their 100 tokens, yet an empty bucket 2 gives -4, so there is
             // no fallback to the other buckets.
             rec.capacity[2] = 0;
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             return true;
         },
         {-4, 0, -1, 0, 0, -1, 1},
         "vorn_sample_layer: not trigger tracing request due to rate limiting"},
        {"signed trigger trace takes bucket 1",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // Only bucket 1 has a token and the request is signed with the record's key, so
             // success shows that signed triggers use bucket 1, with auth 0.
             rec.capacity[0] = rec.capacity[2] = 0;
             rec.capacity[1] = 1;
             signed_trigger(r, t, rec.key, 0);
             return true;
         },
         {0, 1, 1, 0, 0, 0, 1}},
        {"signature made with another key fails",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // Signed with a key the record does not hold: -5 with auth 2, and the rate and source
             // are still reported. rec is unused here.
             signed_trigger(r, t, "another-key", 0);
             (void)rec;
             return true;
         },
         {-5, 0, -1, 1000000, 6, 2, 1},
         "vorn_sample_layer: invalid signature"},
        {"upper-case signature fails",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             signed_trigger(r, t, rec.key, 0);
             // Upper-casing the hex digits keeps the same digest bytes, yet the check fails, so
             // signatures are compared as lower-case text.
             for (char &c : t.signature) c = static_cast<char>(toupper(c));
             return true;
         },
         {-5, 0, -1, 1000000, 6, 2, 1}},
        {"signature without options fails",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             signed_trigger(r, t, rec.key, 0);
             // Options changed after signing no longer match the signature.
             r.options = "";
             return true;
         },
         {-5, 0, -1, 1000000, 6, 2, 1},
         "vorn_sample_layer: invalid signature"},
        {"signature without a key in the record fails",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             signed_trigger(r, t, rec.key, 0);
             // The key is cleared after signing but before add_record runs, so the stored record
             // has no key and auth is 1.
             rec.key = "";
             return true;
         },
         {-5, 0, -1, 1000000, 6, 1, 1},
         "vorn_sample_layer: no key to verify signature"},
        {"signature 301 seconds old fails",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // A signature 301 seconds old falls outside the window (auth 3), while 299 in either
             // direction is accepted below; SignatureStep pins the bound at 300.
             signed_trigger(r, t, rec.key, 301);
             return true;
         },
         {-5, 0, -1, 1000000, 6, 3, 1},
         "vorn_sample_layer: bad timestamp"},
        {"signature 299 seconds old is accepted",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             signed_trigger(r, t, rec.key, 299);
             return true;
         },
         {0, 1, 1, 0, 0, 0, 1}},
        {"signature 299 seconds ahead is accepted",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // A negative age dates the request 299 seconds ahead of now.
             signed_trigger(r, t, rec.key, -299);
             return true;
         },
         {0, 1, 1, 0, 0, 0, 1}},
        {"empty signature counts as none",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             // An empty, non-null signature is treated like none: the unsigned trigger path takes
             // bucket 2, with auth -1.
             r.signature = "";
             r.options = "trigger-trace";
             return true;
         },
         {0, 1, 1, 0, 0, -1, 1}},
        {"custom trigger mode 0 refuses trigger traces",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             // Custom trigger mode 0 gives -3 with trigger rate and source 0, but metrics are
             // still recorded.
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             r.custom_trigger_mode = 0;
             return true;
         },
         {-3, 0, -1, 0, 0, -1, 1},
         "vorn_sample_layer: not trigger tracing request due to disabled config"},
        {"local trigger mode 0 refuses trigger traces",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             // The local trigger setting refuses in the same way.
             vorn_settings_trigger_set(0);
             return true;
         },
         {-3, 0, -1, 0, 0, -1, 1}},
        {"trigger request with a sampled x-trace takes the dice path",
         [](TestRecord &rec, vorn_decision_request_t &r, Texts &t) {
             // Buckets 1 and 2 are empty, so success with decision_type 0 shows that an incoming
             // sampled x-trace sends even a trigger request down the continuation path.
             rec.capacity[1] = rec.capacity[2] = 0;
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             with_xtrace(r, t, kSampled);
             return true;
         },
         {0, 1, 0, 1000000, 6, -1, 1}},
        {"trigger request with an unsampled x-trace is not traced",
         [](TestRecord &, vorn_decision_request_t &r, Texts &t) {
             // An unsampled x-trace likewise takes precedence over the trigger type.
             r.request_type = VORN_REQUEST_TYPE_TRIGGER;
             with_xtrace(r, t, kUnsampled);
             return true;
         },
         {-1, 0, 0, 1000000, 6, -1, 1}},
        {"new trace without a bucket-0 token is not sampled",
         [](TestRecord &rec, vorn_decision_request_t &, Texts &) {
             // A new trace with bucket 0 empty returns 0 with sampled 0, unlike a trigger without
             // tokens, which returns -4.
             rec.capacity[0] = 0;
             return true;
         },
         {0, 0, 0, 1000000, 6, -1, 1},
         "vorn_sample_layer: not sampling request due to rate limiting"},
        {"no settings record",
         [](TestRecord &, vorn_decision_request_t &, Texts &) { return false; },
         {4, 0, -1, -1, 2, -1, 0},
         "Sampling disabled until valid settings are retrieved."},
        {"no settings record: the service is named",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             // With no record, the log names the requested service. The no-record rows return 4,
             // rate -1 and source 2, and record no metrics.
             r.service_name = "shop";
             return false;
         },
         {4, 0, -1, -1, 2, -1, 0},
         "Sampling disabled for shop until valid settings are retrieved."},
        {"no settings record: a given signature is not checked",
         [](TestRecord &, vorn_decision_request_t &r, Texts &) {
             // A given signature is reported as not checked (-2) when no settings exist, rather
             // than the -1 of an absent one.
             r.signature = "";
             return false;
         },
         {4, 0, -1, -1, 2, -2, 0}},
    };
    return table;
}

class DecisionTable : public DecisionTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DecisionTable, Decides) {
    // GetParam is the row index produced by the Range below.
    const Case &c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    TestRecord record;
    vorn_decision_request_t request = ordinary_request();
    Texts texts;
    // setup runs first so that its edits to the record apply when the record is stored; a false
    // return stores nothing.
    if (c.setup(record, request, texts)) add_record(record);

    vorn_decision_result_t result;
    // Filled with a known byte so that a field the decision leaves unset cannot match an
    // expectation by chance.
    std::memset(&result, 0x5A, sizeof result);
    std::vector<std::string> logged;
    // The log level is process-wide, so it is saved and restored around the single decision.
    const int saved_level = vorn_maximum_log_level;
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    vorn_debug_log_to_stream(nullptr);  // the callback only
    // Registered at the highest level so that every message reaches the vector.
    vorn_debug_log_add(capture_log, &logged, VORN_DEBUG_HIGH);
    int code = vorn_tracing_decisions(&request, &result);
    // The callback is removed and the stream restored before any assertion, so a failure does not
    // leave logging redirected.
    vorn_debug_log_remove(capture_log, &logged);
    vorn_debug_log_to_stream(stderr);
    vorn_maximum_log_level = saved_level;
    // The expected line must equal one whole message; other lines may also appear.
    if (c.log) {
        EXPECT_NE(logged.end(), std::find(logged.begin(), logged.end(), c.log)) << c.log;
    }

    EXPECT_EQ(c.expect.code, code);
    // The status text must be the one given for the returned code.
    EXPECT_STREQ(vorn_get_tracing_decisions_message(code), result.status_message);
    if (c.expect.sampled != kAny) {
        EXPECT_EQ(c.expect.sampled, result.sampled);
    }
    EXPECT_EQ(c.expect.decision_type, result.decision_type);
    EXPECT_EQ(c.expect.sample_rate, result.sample_rate);
    EXPECT_EQ(c.expect.sample_source, result.sample_source);
    EXPECT_EQ(c.expect.auth_status, result.auth_status);
    // The auth text is compared with the text for the expected status, so a wrong status fails on
    // both checks.
    EXPECT_STREQ(vorn_get_tracing_decisions_auth_message(c.expect.auth_status), result.auth_message);
    EXPECT_EQ(c.expect.record_metrics, result.record_metrics);
}

// One instance per row. The name generator maps each non-alphanumeric character to '_', since test
// names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DecisionTable, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             std::string name;
                             for (const char *p = cases()[info.param].name; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Each lambda breaks one request field with a value just outside those used elsewhere, such as
// custom rate 1000001 against the 1000000 in the table, or tracing mode 2 against modes 0 and 1.
TEST_F(DecisionTest, BadArgumentsOnlySetTheStatusText) {
    add_record(TestRecord());
    std::vector<std::function<void(vorn_decision_request_t &)>> bad = {
        [](vorn_decision_request_t &r) { r.version = 0; },
        [](vorn_decision_request_t &r) { r.version = 3; },
        [](vorn_decision_request_t &r) { r.custom_sample_rate = -2; },
        [](vorn_decision_request_t &r) { r.custom_sample_rate = 1000001; },
        [](vorn_decision_request_t &r) { r.custom_tracing_mode = 2; },
        [](vorn_decision_request_t &r) { r.custom_trigger_mode = -2; },
        [](vorn_decision_request_t &r) { r.request_type = 2; },
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        vorn_decision_request_t request = ordinary_request();
        bad[i](request);
        vorn_decision_result_t result;
        std::memset(&result, 0x5A, sizeof result);
        // Cleared after the fill so that the check shows the message was written.
        result.status_message = nullptr;
        // Code 6 sets only the status text; sampled and sample_rate keep the fill pattern.
        EXPECT_EQ(6, vorn_tracing_decisions(&request, &result));
        EXPECT_STREQ("internal-error-bad-argument", result.status_message);
        EXPECT_EQ(0x5A5A5A5A, result.sampled);
        EXPECT_EQ(0x5A5A5A5A, result.sample_rate);
    }
}

// Without a result there is nowhere to write, so only the return code 1 reports it.
TEST_F(DecisionTest, MissingResultReturns1) {
    vorn_decision_request_t request = ordinary_request();
    EXPECT_EQ(1, vorn_tracing_decisions(&request, nullptr));
}

// A null request is decided like an ordinary request for the default service and is counted on the
// "" entry.
TEST_F(DecisionTest, MissingRequestDecidesAnOrdinaryRequestOfTheDefaultService) {
    add_record(TestRecord());
    vorn_decision_result_t result;
    EXPECT_EQ(0, vorn_tracing_decisions(nullptr, &result));
    EXPECT_EQ(1, result.sampled);
    EXPECT_EQ(0, result.decision_type);
    EXPECT_EQ(-1, result.auth_status);
    EXPECT_EQ(1, entry("")->request_count);
}

// The default rate of 0 would never sample; the "shop" layer record at 1000000 samples with source
// 3 and counts only on shop's entry.
TEST_F(DecisionTest, LayerRecordAppliesToItsService) {
    TestRecord def;
    def.value = 0;
    add_record(def);
    TestRecord layer;
    layer.value = 1000000;
    add_record(layer, "shop");

    vorn_decision_request_t request = ordinary_request();
    request.service_name = "shop";
    vorn_decision_result_t result;
    EXPECT_EQ(0, vorn_tracing_decisions(&request, &result));
    EXPECT_EQ(1, result.sampled);
    EXPECT_EQ(1000000, result.sample_rate);
    EXPECT_EQ(3, result.sample_source);
    EXPECT_EQ(1, entry("shop")->request_count);
    EXPECT_EQ(0, entry("")->request_count);
}

TEST_F(DecisionTest, NewTimestampIsPickedUpByTheNextDecision) {
    TestRecord record;
    record.timestamp = 100;
    add_record(record);
    vorn_decision_request_t request = ordinary_request();
    vorn_decision_result_t result;
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    EXPECT_EQ(1000000, result.sample_rate);

    // The update carries timestamp 200, later than the stored 100, and a new rate of 250000, which
    // the next decision reports.
    ASSERT_EQ(0, vorn_settings_update("", VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, 250000, kStart, 200, 600,
                                      record.capacity, record.rate, nullptr));
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    EXPECT_EQ(250000, result.sample_rate);
}

TEST_F(DecisionTest, BucketExhaustionStopsSamplingAndIsCounted) {
    TestRecord record;
    // Capacity 3 with refill rate 0: three new traces take tokens, and the fourth finds none.
    record.capacity[0] = 3;
    add_record(record);
    vorn_decision_request_t request = ordinary_request();
    vorn_decision_result_t result;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
        EXPECT_EQ(1, result.sampled) << i;
    }
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    EXPECT_EQ(0, result.sampled);
    EXPECT_EQ(1, result.record_metrics);

    vorn_layer_entry_t *e = entry("");
    // All four requests draw against the rate, so sample_count is 4, while only three became
    // traces and one hit the empty bucket.
    EXPECT_EQ(4, e->request_count);
    EXPECT_EQ(4, e->sample_count);
    EXPECT_EQ(3, e->trace_count);
    EXPECT_EQ(1, e->token_bucket_exhaustion_count);
    EXPECT_EQ(1000000, e->last_sample_rate);
    EXPECT_EQ(6, e->last_sample_source);
}

TEST_F(DecisionTest, CountersFollowTheKindOfDecision) {
    add_record(TestRecord());
    Texts t;
    t.xtrace = kSampled;

    vorn_decision_request_t continued = ordinary_request();
    continued.in_xtrace = t.xtrace.c_str();
    vorn_decision_request_t trigger = ordinary_request();
    trigger.request_type = VORN_REQUEST_TYPE_TRIGGER;

    vorn_decision_result_t result;
    // A sampled continuation and an unsigned trigger each count as a trace of their own kind, and
    // neither increments sample_count.
    ASSERT_EQ(0, vorn_tracing_decisions(&continued, &result));
    ASSERT_EQ(0, vorn_tracing_decisions(&trigger, &result));

    vorn_layer_entry_t *e = entry("");
    EXPECT_EQ(2, e->request_count);
    EXPECT_EQ(1, e->through_trace_count);
    EXPECT_EQ(1, e->triggered_trace_count);
    EXPECT_EQ(2, e->trace_count);
    EXPECT_EQ(0, e->sample_count);
}

TEST_F(DecisionTest, ServiceBeyondTheCounterEntryLimitIsSampledWithoutBucketsAndNotCounted) {
    TestRecord record;
    record.capacity[0] = 0;  // would refuse every new trace that takes a token
    add_record(record);
    // Each new name looked up claims an entry, as the non-null results show, until the table holds
    // VORN_SETTINGS_MAX_LAYERS of them.
    for (int i = 0; i < VORN_SETTINGS_MAX_LAYERS; ++i)
        ASSERT_NE(nullptr, entry(("service-" + std::to_string(i)).c_str()));

    vorn_decision_request_t request = ordinary_request();
    request.service_name = "one-too-many";
    vorn_decision_result_t result;
    // The extra service gets no entry and is sampled although bucket 0 is empty, and every other
    // entry's counters stay at zero.
    EXPECT_EQ(0, vorn_tracing_decisions(&request, &result));
    EXPECT_EQ(1, result.sampled);
    EXPECT_EQ(nullptr, entry("one-too-many"));
    for (int i = 0; i < VORN_SETTINGS_MAX_LAYERS; ++i) {
        vorn_layer_entry_t *e = entry(("service-" + std::to_string(i)).c_str());
        EXPECT_EQ(0, e->request_count + e->trace_count + e->sample_count);
    }
}

// Readiness replaces the process's reporter, so it is checked in a child.
TEST_F(DecisionTest, NothingIsTracedUntilTheReporterIsReady) {
    add_record(TestRecord());
    in_child([] {
        // The child's own reporter first (re-created after the fork), then ours.
        vorn_reporter_is_ready(nullptr);
        _vorn_destroy_reporter(nullptr);
        // These are statics because the callback is a captureless lambda converted to a function
        // pointer, which cannot capture event_ready.
        static int event_ready = 0;
        static vorn_reporter_t reporter{};
        static uint64_t state = 0;
        reporter.context = &state;
        reporter.event_ready = [](void *) { return event_ready; };
        ASSERT_EQ(0, _vorn_reporter_register(&reporter));

        vorn_decision_request_t request = ordinary_request();
        vorn_decision_result_t result;
        // Not ready yields 5 (send-queue-full); once ready, the same request returns 0 and is
        // sampled.
        for (auto expect : {std::make_pair(0, 5), std::make_pair(1, 0)}) {
            event_ready = expect.first;
            EXPECT_EQ(expect.second, vorn_tracing_decisions(&request, &result));
        }
        EXPECT_EQ(1, result.sampled);

        event_ready = 0;
        // A signature is set to show that the queue-full result marks it not checked (-2), with
        // rate -1 and no metrics.
        request.signature = "abc";
        EXPECT_EQ(5, vorn_tracing_decisions(&request, &result));
        EXPECT_STREQ("send-queue-full", result.status_message);
        EXPECT_EQ(0, result.sampled);
        EXPECT_EQ(-1, result.decision_type);
        EXPECT_EQ(0, result.record_metrics);
        EXPECT_EQ(-2, result.auth_status);
        EXPECT_EQ(-1, result.sample_rate);

        // A reporter without an event_ready callback counts as not ready and gives 3; destroying
        // the reporter also gives 3.
        reporter.event_ready = nullptr;
        EXPECT_EQ(3, vorn_tracing_decisions(&request, &result));
        _vorn_destroy_reporter(nullptr);
        EXPECT_EQ(3, vorn_tracing_decisions(&request, &result));
        EXPECT_STREQ("reporter-not-ready", result.status_message);
    });
}

// Calls the signature step directly with a fixed now. Offsets of ±300 pass, while ±301, zero and
// the long extremes all give 3. verified is 1 in every row, so the digest match is reported apart
// from the timestamp result.
TEST(SignatureStep, TimestampBoundsAreInside) {
    TestRecord r;
    vorn_settings_t record{};
    std::strcpy(record.signature_key, r.key);
    // The extra option text is signed as it stands, since the signature covers whatever the
    // options hold.
    std::string options = "trigger-trace;custom-x=1";
    std::string signature = sign(r.key, options);
    vorn_decision_request_t request = ordinary_request();
    request.options = options.c_str();
    request.signature = signature.c_str();
    const time_t now = 1800000000;
    struct {
        long timestamp;
        int status;
    } table[] = {{now - 300, 0}, {now + 300, 0}, {now - 301, 3}, {now + 301, 3}, {0, 3}, {LONG_MIN, 3}, {LONG_MAX, 3}};
    for (const auto &row : table) {
        request.timestamp = row.timestamp;
        int verified = -1;
        EXPECT_EQ(row.status, _vorn_tracing_decisions_verify_signature(&request, &record, now, &verified))
            << row.timestamp;
        EXPECT_EQ(1, verified) << "the signature itself matched";
    }
}

TEST(SignatureStep, KeyIsReadOnlyWithinItsField) {
    // A record whose key fills all 256 bytes without a terminator: the key is
    // those 256 bytes and nothing after them.
    vorn_settings_t record;
    // Filling the whole record with 'k' leaves no terminator in the key field.
    std::memset(&record, 'k', sizeof record);
    // The expected key is exactly the field's size in 'k' characters.
    std::string key(sizeof record.signature_key, 'k');
    std::string options = "trigger-trace";
    std::string signature = sign(key, options);
    vorn_decision_request_t request = ordinary_request();
    request.options = options.c_str();
    request.signature = signature.c_str();
    request.timestamp = 1000;
    int verified = 0;
    EXPECT_EQ(0, _vorn_tracing_decisions_verify_signature(&request, &record, 1000, &verified));
    EXPECT_EQ(1, verified);
}

TEST(SignatureStep, SignatureMustBeExactly40Digits) {
    vorn_settings_t record{};
    std::strcpy(record.signature_key, "k");
    std::string options = "trigger-trace";
    std::string good = sign("k", options);
    vorn_decision_request_t request = ordinary_request();
    request.options = options.c_str();
    request.timestamp = 1000;
    // Signatures of 39 and 41 digits and a 20-digit prefix of the right one all give status 2.
    for (const std::string &s : {good.substr(0, 39), good + "0", good.substr(0, 20)}) {
        request.signature = s.c_str();
        // Preset to 1 so the check shows that a length mismatch resets it to 0.
        int verified = 1;
        EXPECT_EQ(2, _vorn_tracing_decisions_verify_signature(&request, &record, 1000, &verified)) << s;
        EXPECT_EQ(0, verified);
    }
}

// Status texts: 0 and -1 both read "ok", and codes outside -5 to 6 give "unknown-status-code";
// auth -1 maps to an empty text and -2 to "not-checked".
TEST(DecisionTexts, StatusAndAuthMessages) {
    const std::pair<int, const char *> status[] = {{0, "ok"},
                                                   {-1, "ok"},
                                                   {-2, "tracing-disabled"},
                                                   {-3, "trigger-tracing-disabled"},
                                                   {-4, "rate-exceeded"},
                                                   {-5, "auth-failed"},
                                                   {1, "internal-error-no-output-structure"},
                                                   {2, "internal-error-no-default-config"},
                                                   {3, "reporter-not-ready"},
                                                   {4, "settings-not-available"},
                                                   {5, "send-queue-full"},
                                                   {6, "internal-error-bad-argument"},
                                                   {7, "unknown-status-code"},
                                                   {-6, "unknown-status-code"}};
    for (const auto &s : status) EXPECT_STREQ(s.second, vorn_get_tracing_decisions_message(s.first));
    const std::pair<int, const char *> auth[] = {
        {0, "ok"}, {1, "no-signature-key"}, {2, "bad-signature"},      {3, "bad-timestamp"},
        {-1, ""},  {-2, "not-checked"},     {4, "unknown-status-code"}};
    for (const auto &a : auth) EXPECT_STREQ(a.second, vorn_get_tracing_decisions_auth_message(a.first));
}

}  // namespace
