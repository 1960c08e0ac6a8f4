#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/trace_context.h"

namespace {

const std::string kTraceId = "0af7651916cd43dd8448eb211c80319c";
const std::string kParentId = "b7ad6b7169203331";

std::string parent(const std::string &version, const std::string &trace, const std::string &span,
                   const std::string &flags) {
    return version + "-" + trace + "-" + span + "-" + flags;
}

// Task id: the trace id and 4 more bytes; op id: the parent id; sampled.
vorn_metadata_t sampled_metadata() {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_fromstr(&md, "2B0AF7651916CD43DD8448EB211C80319C1234ABCDB7AD6B716920333101", 60);
    return md;
}

std::string xtrace_of(const std::string &traceparent) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    if (vorn_traceparent_parse(traceparent.data(), traceparent.size(), &md) != 0) return "invalid";
    char text[VORN_MAX_METADATA_STR_LEN];
    vorn_metadata_tostr(&md, text, sizeof(text));
    return text;
}

std::string others(const std::string &header) {
    char out[VORN_TRACESTATE_MAX_LEN + 1];
    size_t length = vorn_tracestate_others(header.data(), header.size(), out, sizeof(out));
    EXPECT_EQ(length, std::string(out).size());
    return out;
}

std::string members(size_t count, const std::string &prefix = "k") {
    std::string list;
    for (size_t at = 0; at < count; at++) list += (at ? "," : "") + prefix + std::to_string(at) + "=v";
    return list;
}

TEST(TraceParent, AcceptedAndIgnoredValues) {
    const std::string valid_xtrace = "2B0AF7651916CD43DD8448EB211C80319C00000000B7AD6B716920333101";
    struct Case {
        std::string header;
        std::string xtrace;
    };
    const std::vector<Case> cases = {
        {parent("00", kTraceId, kParentId, "01"), valid_xtrace},
        {" " + parent("00", kTraceId, kParentId, "01") + "\t", valid_xtrace},
        // Only bit 0 of the flags is the sampled flag.
        {parent("00", kTraceId, kParentId, "00"), valid_xtrace.substr(0, 58) + "00"},
        {parent("00", kTraceId, kParentId, "fe"), valid_xtrace.substr(0, 58) + "00"},
        {parent("00", kTraceId, kParentId, "03"), valid_xtrace},
        // Later versions: the version-00 fields, more after a "-".
        {parent("01", kTraceId, kParentId, "01"), valid_xtrace},
        {parent("cc", kTraceId, kParentId, "01") + "-what-the-future-will-be-like", valid_xtrace},
        {parent("cc", kTraceId, kParentId, "01") + "what", "invalid"},
        {parent("ff", kTraceId, kParentId, "01"), "invalid"},
        {parent("00", kTraceId, kParentId, "01") + "-extra", "invalid"},
        {parent("0", kTraceId, kParentId, "01"), "invalid"},
        {parent("000", kTraceId, kParentId, "01"), "invalid"},
        {parent("0g", kTraceId, kParentId, "01"), "invalid"},
        // Lengths, case, zero ids, separators, characters.
        {parent("00", kTraceId.substr(1), kParentId, "01"), "invalid"},
        {parent("00", kTraceId + "0", kParentId, "01"), "invalid"},
        {parent("00", kTraceId, kParentId.substr(1), "01"), "invalid"},
        {parent("00", kTraceId, kParentId, "1"), "invalid"},
        {parent("00", "0AF7651916CD43DD8448EB211C80319C", kParentId, "01"), "invalid"},
        {parent("00", kTraceId, "B7AD6B7169203331", "01"), "invalid"},
        {parent("00", kTraceId, kParentId, "0A"), "invalid"},
        {parent("00", std::string(32, '0'), kParentId, "01"), "invalid"},
        {parent("00", kTraceId, std::string(16, '0'), "01"), "invalid"},
        {"00_" + kTraceId + "-" + kParentId + "-01", "invalid"},
        {parent("00", kTraceId.substr(0, 31) + "x", kParentId, "01"), "invalid"},
        {std::string("00-") + std::string(52, '-'), "invalid"},
        {"", "invalid"},
    };
    for (const Case &c : cases) EXPECT_EQ(xtrace_of(c.header), c.xtrace) << c.header;
}

TEST(TraceParent, FormatsTheFirstTaskBytesTheOpAndTheSampledFlag) {
    vorn_metadata_t md = sampled_metadata();
    char buf[VORN_TRACEPARENT_LEN + 1];
    ASSERT_EQ(vorn_traceparent_format(&md, buf, sizeof(buf)), VORN_TRACEPARENT_LEN);
    EXPECT_EQ(std::string(buf), parent("00", kTraceId, kParentId, "01"));
    md.flags = 0;
    vorn_traceparent_format(&md, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), parent("00", kTraceId, kParentId, "00"));
    // Round trip through the mapping: task id ends in four zero bytes.
    EXPECT_EQ(xtrace_of(buf), "2B0AF7651916CD43DD8448EB211C80319C00000000B7AD6B716920333100");

    EXPECT_EQ(vorn_traceparent_format(&md, buf, VORN_TRACEPARENT_LEN), 0u);
    vorn_metadata_t invalid;
    vorn_metadata_init(&invalid);
    EXPECT_EQ(vorn_traceparent_format(&invalid, buf, sizeof(buf)), 0u);
}

TEST(TraceState, KeepsOtherVendorsOrIgnoresTheWholeHeader) {
    struct Case {
        std::string header;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
        // White space around members and empty members are allowed.
        {" rojo=1 ,\t,congo=2\t", "rojo=1,congo=2"},
        // Our own member goes: a fresh one comes first on the way out.
        {"rojo=1,corvatide=b7ad6b7169203331-01,congo=2", "rojo=1,congo=2"},
        {"fw529a3039@dt=abc,a*b/c_d-e=x y", "fw529a3039@dt=abc,a*b/c_d-e=x y"},
        {members(32), members(32)},
        // Anything against the rules: the header as a whole is ignored.
        {members(33), ""},
        {"rojo=1,rojo=2", ""},
        {"Rojo=1", ""},
        {"1rojo=1", ""},
        {"rojo", ""},
        {"rojo=", ""},
        {"rojo=a,b", ""},
        {"rojo=a=b", ""},
        {"rojo=\x7f", ""},
        {"tenant@=1", ""},
        {"@system=1", ""},
        {"tenant@toolongsystemid=1", ""},
        {std::string(257, 'a') + "=1", ""},
        {"rojo=" + std::string(257, 'v'), ""},
    };
    for (const Case &c : cases) EXPECT_EQ(others(c.header), c.kept) << c.header;
}

TEST(TraceState, OwnMemberFirstWithinTheLimits) {
    vorn_metadata_t md = sampled_metadata();
    char out[VORN_TRACESTATE_MAX_LEN + 1];
    auto merge = [&](const std::string &kept) {
        size_t length = vorn_tracestate_merge(&md, kept.data(), kept.size(), out, sizeof(out));
        return std::string(out, length);
    };
    EXPECT_EQ(merge(""), "corvatide=b7ad6b7169203331-01");
    EXPECT_EQ(merge("rojo=1,congo=2"), "corvatide=b7ad6b7169203331-01,rojo=1,congo=2");
    // 32 members kept from the caller: the rightmost one makes room.
    EXPECT_EQ(merge(members(32)), "corvatide=b7ad6b7169203331-01," + members(31));
    // Longer than what the extension writes: whole members dropped from the right.
    std::string wide = members(3, std::string(200, 'w'));
    std::string merged = merge(wide);
    EXPECT_LE(merged.size(), static_cast<size_t>(VORN_TRACESTATE_MAX_LEN));
    EXPECT_EQ(merged, "corvatide=b7ad6b7169203331-01," + members(2, std::string(200, 'w')));
}

}  // namespace
