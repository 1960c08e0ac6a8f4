#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "vorn/trace_options.h"

namespace {

// What the parser reported, copied out while the header text was alive (the
// parser's texts point into it).
struct Parsed {
    vorn_trace_options_t options;
    std::vector<std::pair<std::string, std::string>> custom;
    std::string pd_keys_text;

    const std::string &pd_keys() const { return pd_keys_text; }
    std::string ignored() const { return std::string(options.ignored, options.ignored_len); }
};

Parsed parse(const std::string &header) {
    Parsed p;
    vorn_trace_options_parse(
        header.data(), header.size(), &p.options,
        [](void *user, const char *key, size_t key_len, const char *value, size_t value_len) {
            static_cast<Parsed *>(user)->custom.emplace_back(std::string(key, key_len), std::string(value, value_len));
        },
        &p);
    p.pd_keys_text = p.options.pd_keys ? std::string(p.options.pd_keys, p.options.pd_keys_len) : "(none)";
    p.options.pd_keys = nullptr;
    return p;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(TraceOptions, RecognisedKeysIgnoredKeysAndPadding) {
    Parsed p = parse("trigger-trace; custom-a =  x \t;unknown;ts=12");
    EXPECT_EQ(p.options.trigger_trace, 1);
    EXPECT_EQ(p.options.timestamp, 12);
    EXPECT_EQ(p.custom, (Pairs{{"custom-a", "x"}}));
    EXPECT_EQ(p.ignored(), "unknown");
    EXPECT_EQ(p.pd_keys(), "(none)");
}

TEST(TraceOptions, KeysThatNeedOrRefuseAValue) {
    struct Case {
        const char *header;
        int trigger;
        long ts;
        const char *pd_keys;
        const char *ignored;
    };
    const Case cases[] = {
        {"trigger-trace=1", 0, 0, "(none)", "trigger-trace"},
        {"trigger-trace=", 1, 0, "(none)", ""},  // empty value counts as none
        {"trigger-trace =   ", 1, 0, "(none)", ""},
        {"ts", 0, 0, "(none)", "ts"},
        {"ts=", 0, 0, "(none)", "ts"},
        {"pd-keys", 0, 0, "(none)", "pd-keys"},
        {"pd-keys=a;pd-keys= b c ", 0, 0, "b c", ""},  // the later one wins
        {"ts=17x", 0, 17, "(none)", ""},
        {"ts=-5", 0, -5, "(none)", ""},
        {"ts=abc", 0, 0, "(none)", ""},
        {"ts=99999999999999999999999", 0, LONG_MAX, "(none)", ""},
        {"ts=-99999999999999999999999", 0, LONG_MIN, "(none)", ""},
        {"TS=5;Trigger-Trace", 0, 0, "(none)", "TS,Trigger-Trace"},  // keys are case-sensitive
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Parsed p = parse(c.header);
        EXPECT_EQ(p.options.trigger_trace, c.trigger);
        EXPECT_EQ(p.options.timestamp, c.ts);
        EXPECT_EQ(p.pd_keys(), c.pd_keys);
        EXPECT_EQ(p.ignored(), c.ignored);
    }
}

TEST(TraceOptions, CustomKeysKeepOrderAndBareOnesGetEmptyValues) {
    Parsed p = parse("custom-only");
    EXPECT_EQ(p.custom, (Pairs{{"custom-only", ""}}));

    p = parse("custom-b=1;custom-a=2;custom-b=3; custom-c = a=b ");
    EXPECT_EQ(p.custom, (Pairs{{"custom-b", "1"}, {"custom-a", "2"}, {"custom-b", "3"}, {"custom-c", "a=b"}}));
    EXPECT_EQ(p.ignored(), "");
}

TEST(TraceOptions, EmptyItemsAndItemsStartingWithEqualsAreSkippedSilently) {
    Parsed p = parse(";;=x;=;;trigger-trace;;");
    EXPECT_EQ(p.options.trigger_trace, 1);
    EXPECT_EQ(p.options.ignored_count, 0u);

    // A blank item is not empty: its key trims to nothing and is reported.
    p = parse("a; ;b");
    EXPECT_EQ(p.ignored(), "a,,b");
}

TEST(TraceOptions, BinaryBytesAreOrdinaryCharacters) {
    static const char raw[] = "custom-\0x=\xff\x01;\0;trigger-trace";
    std::string header(raw, sizeof(raw) - 1);
    Parsed p = parse(header);
    EXPECT_EQ(p.options.trigger_trace, 1);
    ASSERT_EQ(p.custom.size(), 1u);
    EXPECT_EQ(p.custom[0].first, std::string("custom-\0x", 9));
    EXPECT_EQ(p.custom[0].second, "\xff\x01");
    EXPECT_EQ(p.ignored(), std::string("\0", 1));
}

TEST(TraceOptions, IgnoredListStopsAtTheFirstKeyThatDoesNotFit) {
    std::string header;
    for (int i = 0; i < 5000; i++) header += "k" + std::to_string(i) + ";";
    Parsed p = parse(header);
    EXPECT_EQ(p.options.ignored_count, 5000u);
    EXPECT_LE(p.options.ignored_len, size_t{VORN_TRACE_OPTIONS_IGNORED_MAX});
    EXPECT_EQ(p.options.ignored[p.options.ignored_len], '\0');
    std::string list = p.ignored();
    EXPECT_EQ(list.substr(0, 9), "k0,k1,k2,");
    EXPECT_NE(list.back(), ',');
    // Every listed key is whole and in order.
    std::string expect;
    for (int i = 0; expect.size() < list.size(); i++) expect += (i ? "," : "") + ("k" + std::to_string(i));
    EXPECT_EQ(list, expect);

    // A key too long for the list is dropped, and so is everything after it.
    p = parse(std::string("a;") + std::string(2000, 'x') + ";b");
    EXPECT_EQ(p.ignored(), "a");
    EXPECT_EQ(p.options.ignored_count, 3u);
}

TEST(TraceOptions, NullTextParsesAsNothing) {
    vorn_trace_options_t o;
    vorn_trace_options_parse(nullptr, 10, &o, nullptr, nullptr);
    EXPECT_EQ(o.trigger_trace, 0);
    EXPECT_EQ(o.ignored_len, 0u);
    EXPECT_EQ(o.ignored[0], '\0');
}

}  // namespace
