// Exercises the trace metadata record, its fixed-length hex text form and the hex helpers beneath
// it through their public calls. A record holds a version, a 28-byte id area (a 20-byte task area
// followed by an op area), task and op lengths and a flags byte, and the text packs a header byte,
// only the covered id bytes and the flags, two upper-case hex digits each. The tests build records
// with init, random, set_lengths or direct field writes, then check tostr, fromstr, validity,
// sampling, copy and sameness against each other and against digits computed locally. Death tests
// check the assertions on null arguments, short buffers and unsupported lengths.
#define VORN_LOG_UNIT "metadata_test"
#include "vorn/metadata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorn/debug.h"

namespace {

// Header 0x2B followed by 58 zeros: a 20+8 record whose ids and flags are all zero, which is what
// a fresh record prints.
const std::string kZeroText = "2B" + std::string(58, '0');
// Header 2B, a 40-digit task id, a 16-digit op id and flags 01, 60 characters in all.
const std::string kSampledText = "2B0123456789ABCDEF0123456789ABCDEF01234567FEDCBA987654321001";

// Returns a marker that can never equal a hex text when tostr refuses, so a refusal shows up as a
// mismatch rather than as an unset buffer.
std::string to_text(const vorn_metadata_t &md) {
    char buf[VORN_MAX_METADATA_STR_LEN];
    // The buffer holds the longest text the library defines, so a refusal here comes from the
    // record, not the size.
    if (vorn_metadata_tostr(&md, buf, sizeof(buf)) != 0) return "<refused>";
    return buf;
}

// Field by field: the struct has padding.
void expect_same(const vorn_metadata_t &a, const vorn_metadata_t &b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(0, std::memcmp(a.ids, b.ids, sizeof(a.ids)));
    EXPECT_EQ(a.task_len, b.task_len);
    EXPECT_EQ(a.op_len, b.op_len);
    EXPECT_EQ(a.flags, b.flags);
}

// A record in the state vorn_metadata_init leaves it in, returned by value.
vorn_metadata_t fresh() {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    return md;
}

// A record whose every byte of ids is non-zero, to see what a call touches.
vorn_metadata_t patterned() {
    vorn_metadata_t md = fresh();
    // Bytes 0xA0 to 0xBB, none zero, so any byte a call writes or clears differs from what was
    // there before.
    for (size_t i = 0; i < sizeof(md.ids); i++) md.ids[i] = static_cast<uint8_t>(0xA0 + i);
    md.flags = 0x5A;
    return md;
}

// Init gives version 2 with 20-byte task and 8-byte op ids; all-zero ids make the record invalid.
TEST(Metadata, FreshRecordIsStandardZeroTextAndInvalid) {
    vorn_metadata_t md = fresh();
    EXPECT_EQ(2, md.version);
    EXPECT_EQ(20u, md.task_len);
    EXPECT_EQ(8u, md.op_len);
    EXPECT_EQ(0, vorn_metadata_is_valid(&md));
    EXPECT_EQ(kZeroText, to_text(md));

    // Parsing and validity are separate questions.
    vorn_metadata_t parsed = patterned();
    // Starting from the patterned record proves that fromstr overwrites every byte the header
    // covers, leaving the same fields as init.
    ASSERT_EQ(0, vorn_metadata_fromstr(&parsed, kZeroText.data(), kZeroText.size()));
    EXPECT_EQ(0, vorn_metadata_is_valid(&parsed));
    expect_same(md, parsed);
}

// The indexes below pin the layout: ids[19] is the last task byte (digits 40 and 41), ids[20] the
// first op byte, ids[27] the last op byte.
TEST(Metadata, SampledTextRoundTrips) {
    vorn_metadata_t md = fresh();
    ASSERT_EQ(0, vorn_metadata_fromstr(&md, kSampledText.data(), kSampledText.size()));
    EXPECT_EQ(1, vorn_metadata_is_valid(&md));
    EXPECT_EQ(1, vorn_metadata_is_sampled(&md));
    EXPECT_EQ(0x01, md.ids[0]);
    EXPECT_EQ(0x23, md.ids[1]);
    EXPECT_EQ(0x67, md.ids[19]);
    EXPECT_EQ(0xFE, md.ids[20]);
    EXPECT_EQ(0x10, md.ids[27]);
    EXPECT_EQ(kSampledText, to_text(md));
}

// Fifty random records, each round-tripped through text.
TEST(Metadata, RandomRecordRoundTrips) {
    for (int i = 0; i < 50; i++) {
        vorn_metadata_t md = fresh();
        // Random returns 1 here and leaves the 20+8 lengths, so every text is 60 characters.
        ASSERT_EQ(1, vorn_metadata_random(&md));
        // Overwriting flags with the loop counter also round-trips flag values 0 to 49.
        md.flags = static_cast<uint8_t>(i);
        std::string text = to_text(md);
        ASSERT_EQ(60u, text.size());
        vorn_metadata_t back = fresh();
        ASSERT_EQ(0, vorn_metadata_fromstr(&back, text.data(), text.size()));
        expect_same(md, back);
    }
}

// One row of the parse table: the input text and what a parse of it must give.
struct ParseCase {
    const char *name;
    std::string text;
    int version;  // -1: the text is refused
    size_t task_len;
    size_t op_len;
    std::string canonical;  // what tostr gives back for an accepted text
};

// Builds the lower-case variant, which fromstr refuses.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Replaces one character, for inputs that differ from a good text in one place only.
std::string with_char(std::string s, size_t pos, char c) {
    s[pos] = c;
    return s;
}

const std::vector<ParseCase> &parse_cases() {
    // Header bits as shown by expected_text: high nibble version, bits 0 and 1 a task code (0 to 2
    // for 4, 8 or 12 bytes, 3 for 20), bit 3 op 8 rather than 4, bit 2 unused; so 2F prints back
    // as 2B and 2A is 12+8. A text must be exactly twice the packed length, so odd lengths, 58 or
    // 62 characters, and a 4+4 header on 60 characters are refused.
    static const std::vector<ParseCase> cases = {
        {"standard", kSampledText, 2, 20, 8, kSampledText},
        {"lower case", lower(kSampledText), -1, 0, 0, ""},
        {"one lower-case digit", with_char(kSampledText, 40, 'c'), -1, 0, 0, ""},
        {"58 chars", kSampledText.substr(0, 58), -1, 0, 0, ""},
        {"62 chars", kSampledText + "00", -1, 0, 0, ""},
        {"59 chars (odd)", kSampledText.substr(0, 59), -1, 0, 0, ""},
        {"61 chars (odd)", kSampledText + "0", -1, 0, 0, ""},
        {"empty", "", -1, 0, 0, ""},
        {"one char", "2", -1, 0, 0, ""},
        {"header only", "2B", -1, 0, 0, ""},
        {"version 1", "1B" + kSampledText.substr(2), 1, 20, 8, "1B" + kSampledText.substr(2)},
        {"version 15", "FB" + kSampledText.substr(2), 15, 20, 8, "FB" + kSampledText.substr(2)},
        {"bit 2 ignored", "2F" + kSampledText.substr(2), 2, 20, 8, kSampledText},
        {"4+4 ids in 20 chars", "20010203040A0B0C0D01", 2, 4, 4, "20010203040A0B0C0D01"},
        {"4+4 header with 60 chars", "20" + kSampledText.substr(2), -1, 0, 0, ""},
        {"8+4 ids", "21" + std::string(26, '1'), 2, 8, 4, "21" + std::string(26, '1')},
        {"12+8 ids", "2A" + std::string(42, 'E'), 2, 12, 8, "2A" + std::string(42, 'E')},
        {"non-digit G", with_char(kSampledText, 30, 'G'), -1, 0, 0, ""},
        {"slash below '0'", with_char(kSampledText, 59, '/'), -1, 0, 0, ""},
        {"non-ASCII byte", with_char(kSampledText, 10, '\xC3'), -1, 0, 0, ""},
        {"NUL inside", with_char(kSampledText, 20, '\0'), -1, 0, 0, ""},
        // ':' to '@' sit between '9' and 'A' and count as their low nibble.
        {"colon counts as A", with_char(kSampledText, 2, ':'), 2, 20, 8, with_char(kSampledText, 2, 'A')},
        {"at sign counts as 0", with_char(kSampledText, 3, '@'), 2, 20, 8, with_char(kSampledText, 3, '0')},
    };
    return cases;
}

TEST(Metadata, ParseTable) {
    for (const ParseCase &c : parse_cases()) {
        SCOPED_TRACE(c.name);
        // The patterned starting record shows that a refused parse writes nothing at all.
        const vorn_metadata_t before = patterned();
        vorn_metadata_t md = before;
        // Exact-size heap copy so that the sanitizers see any over-read.
        std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
        // Only c.text.size() bytes are copied and passed as the length, so no terminator is there
        // to be relied on.
        std::memcpy(text.get(), c.text.data(), c.text.size());
        int rc = vorn_metadata_fromstr(&md, text.get(), c.text.size());
        // A refused text must return -1 and leave every field as it was.
        if (c.version < 0) {
            EXPECT_EQ(-1, rc);
            expect_same(before, md);
            continue;
        }
        ASSERT_EQ(0, rc);
        EXPECT_EQ(c.version, md.version);
        EXPECT_EQ(c.task_len, md.task_len);
        EXPECT_EQ(c.op_len, md.op_len);
        // Comparing with the canonical text checks the parsed ids and flags as well as the header
        // fields.
        EXPECT_EQ(c.canonical, to_text(md));
    }
}

// A 4+4 parse writes ids[0..3] and ids[20..23] and the flags, and nothing else in the id area.
TEST(Metadata, ParseKeepsAreaBytesBeyondNewLengths) {
    const vorn_metadata_t before = patterned();
    vorn_metadata_t md = before;
    const std::string text = "20010203040A0B0C0D77";
    ASSERT_EQ(0, vorn_metadata_fromstr(&md, text.data(), text.size()));
    const uint8_t task[] = {1, 2, 3, 4};
    const uint8_t op[] = {0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(0, std::memcmp(md.ids, task, 4));
    // Task area bytes 4 to 19 keep their patterned values.
    EXPECT_EQ(0, std::memcmp(md.ids + 4, before.ids + 4, 16));
    EXPECT_EQ(0, std::memcmp(md.ids + 20, op, 4));
    // Op area bytes 24 to 27 are likewise kept.
    EXPECT_EQ(0, std::memcmp(md.ids + 24, before.ids + 24, 4));
    EXPECT_EQ(0x77, md.flags);
}

// Lengths above 1024 must be refused from the length alone, since reading them would run past the
// 60-byte allocation.
TEST(Metadata, OverlongTextRefusedWithoutReadingIt) {
    // Only 60 bytes exist behind the pointer: the length alone must refuse.
    std::unique_ptr<char[]> text(new char[kSampledText.size()]);
    std::memcpy(text.get(), kSampledText.data(), kSampledText.size());
    vorn_metadata_t md = patterned();
    for (size_t len : {size_t{1025}, size_t{1026}, size_t{4096}, size_t{1} << 40}) {
        EXPECT_EQ(-1, vorn_metadata_fromstr(&md, text.get(), len)) << len;
    }
    expect_same(patterned(), md);

    // 1024 is still read: its header 00 asks for 4+4 ids, a 20-character text, so the length
    // disagrees.
    std::string longest(1024, '0');
    EXPECT_EQ(-1, vorn_metadata_fromstr(&md, longest.data(), longest.size()));  // header mismatch
}

// A 20+8 record packs into 30 bytes, so its text plus terminator needs 61.
TEST(Metadata, TostrBufferSizes) {
    vorn_metadata_t md = fresh();
    ASSERT_EQ(0, vorn_metadata_fromstr(&md, kSampledText.data(), kSampledText.size()));

    char small[29];
    std::memset(small, 'x', sizeof(small));
    // 29 bytes is refused with -1 and the buffer is left all 'x'.
    EXPECT_EQ(-1, vorn_metadata_tostr(&md, small, sizeof(small)));
    EXPECT_EQ(std::string(29, 'x'), std::string(small, sizeof(small)));

    std::unique_ptr<char[]> exact(new char[61]);
    // Exactly 61 is enough: 60 digits and the terminator.
    ASSERT_EQ(0, vorn_metadata_tostr(&md, exact.get(), 61));
    EXPECT_EQ(kSampledText, std::string(exact.get()));

    // A 4+4 record packs into 10 bytes and needs 21.
    const std::string short_text = "20010203040506070809";
    ASSERT_EQ(0, vorn_metadata_fromstr(&md, short_text.data(), short_text.size()));
    // Nine bytes for the 4+4 record, which needs 21, is refused.
    EXPECT_EQ(-1, vorn_metadata_tostr(&md, small, 9));
    std::unique_ptr<char[]> exact_short(new char[21]);
    ASSERT_EQ(0, vorn_metadata_tostr(&md, exact_short.get(), 21));
    EXPECT_EQ(short_text, std::string(exact_short.get()));
}

// The packed form's digits, worked out here from the fields alone.
std::string expected_text(const vorn_metadata_t &md) {
    // A task length of 20 takes code 3; 4, 8 and 12 take 0, 1 and 2.
    unsigned task_code = md.task_len == 20 ? 3 : md.task_len / 4 - 1;
    // For 20+8 at version 2: (2<<4)|3|(1<<3) = 0x2B; for 4+4: 0x20; for 12+8: 0x20|2|8 = 0x2A.
    std::vector<uint8_t> packed = {static_cast<uint8_t>((md.version << 4) | task_code | ((md.op_len / 4 - 1) << 3))};
    packed.insert(packed.end(), md.ids, md.ids + md.task_len);
    // Op ids start at the fixed op area offset, whatever the task length.
    packed.insert(packed.end(), md.ids + VORN_MAX_TASK_ID_LEN, md.ids + VORN_MAX_TASK_ID_LEN + md.op_len);
    packed.push_back(md.flags);
    std::string text;
    char digits[3];
    for (uint8_t byte : packed) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// Texts of records of the usual and the shorter lengths, one after another,
// against the digits worked out above: each is its own record's (the same id
// area read at another task length, another task, other op ids or flags),
// and each stays within its exact buffer.
TEST(Metadata, TextOfEachRecordOfEveryLength) {
    vorn_metadata_t full = patterned();
    vorn_metadata_t other_task = full;
    other_task.ids[7] ^= 0xFF;
    vorn_metadata_t other_op = full;
    other_op.ids[VORN_MAX_TASK_ID_LEN + 3] ^= 0x0F;
    other_op.flags = 0x01;
    vorn_metadata_t beyond_short_task = full;
    // Byte 15 lies beyond a 12-byte task id, so this record's 12+8 text must equal full's and only
    // its 20+8 text differs.
    beyond_short_task.ids[15] ^= 0xFF;  // outside a 12-byte task id, inside the area
    struct Case {
        const vorn_metadata_t *record;
        size_t task_len;
        size_t op_len;
    };
    // Repeats and alternations mean that a text carried over from an earlier record or length
    // would fail the next case.
    const Case cases[] = {
        {&full, 4, 4},
        {&full, 20, 8},
        {&full, 20, 8},
        {&full, 12, 8},
        {&beyond_short_task, 12, 8},
        {&other_task, 20, 8},
        {&full, 20, 4},
        {&other_op, 20, 8},
        {&beyond_short_task, 20, 8},
        {&full, 8, 8},
        {&other_task, 20, 8},
    };
    for (const Case &c : cases) {
        // A copy, so set_lengths never changes the shared source records.
        vorn_metadata_t md = *c.record;
        ASSERT_EQ(0, vorn_metadata_set_lengths(&md, c.task_len, c.op_len));
        const std::string want = expected_text(md);
        std::unique_ptr<char[]> exact(new char[want.size() + 1]);
        // The buffer is exactly text plus terminator, so a write of even one byte more would run
        // past the allocation.
        ASSERT_EQ(0, vorn_metadata_tostr(&md, exact.get(), want.size() + 1));
        EXPECT_EQ(want, std::string(exact.get())) << c.task_len << "/" << c.op_len;
    }
}

// Lengths written straight into the fields, not through set_lengths, that no header byte can
// encode.
TEST(Metadata, TostrRefusesLengthsNoHeaderCanCarry) {
    for (auto lengths : {std::pair<size_t, size_t>{20, 11}, {21, 8}, {1000, 8}, {5, 4}, {20, 0}}) {
        vorn_metadata_t md = patterned();
        md.task_len = lengths.first;
        md.op_len = lengths.second;
        char buf[VORN_MAX_METADATA_STR_LEN];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(-1, vorn_metadata_tostr(&md, buf, sizeof(buf))) << lengths.first << "/" << lengths.second;
        // A refusal must not write even the first byte.
        EXPECT_EQ('x', buf[0]);
    }
}

// Every length pair set_lengths accepts must print 2 * (task + op + 2) characters, one header byte
// and one flags byte on top of the ids, and parse back the same; 20+4, for example, gives 52.
TEST(Metadata, SetLengths) {
    for (auto lengths : {std::pair<size_t, size_t>{4, 4}, {8, 8}, {12, 4}, {20, 8}, {20, 4}}) {
        vorn_metadata_t md = patterned();
        ASSERT_EQ(0, vorn_metadata_set_lengths(&md, lengths.first, lengths.second));
        EXPECT_EQ(lengths.first, md.task_len);
        EXPECT_EQ(lengths.second, md.op_len);
        std::string text = to_text(md);
        EXPECT_EQ(2 * (lengths.first + lengths.second + 2), text.size());
        vorn_metadata_t back = patterned();
        ASSERT_EQ(0, vorn_metadata_fromstr(&back, text.data(), text.size()));
        expect_same(md, back);
    }
    // Within the asserted ranges but not packable: op ids over 8 bytes would
    // overrun their area.
    for (auto lengths : {std::pair<size_t, size_t>{20, 9}, {20, 11}, {3, 8}, {15, 8}, {8, 5}}) {
        // Lengths the assertions let through but the header cannot encode are refused with -1, and
        // the record keeps its patterned values.
        vorn_metadata_t md = patterned();
        EXPECT_EQ(-1, vorn_metadata_set_lengths(&md, lengths.first, lengths.second));
        expect_same(patterned(), md);
    }
}

// Validity looks only at the 20-byte task area; sampling looks only at the flags.
TEST(Metadata, ValidityIgnoresEverythingButTheTaskArea) {
    vorn_metadata_t md = fresh();
    md.flags = VORN_METADATA_FLAG_SAMPLED;
    EXPECT_EQ(0, vorn_metadata_is_valid(&md));
    EXPECT_EQ(1, vorn_metadata_is_sampled(&md));

    md.ids[20] = 1;  // op id area only
    EXPECT_EQ(0, vorn_metadata_is_valid(&md));

    // The task area counts in full: a non-zero byte at 19 makes even a 4-byte task id valid.
    md.task_len = 4;
    md.ids[19] = 1;  // beyond a 4-byte task id, still in the area
    EXPECT_EQ(1, vorn_metadata_is_valid(&md));

    // 0xFE sets every flag bit but bit 0, and the record is not sampled.
    md.flags = 0xFE;  // other bits do not count as sampled
    EXPECT_EQ(0, vorn_metadata_is_sampled(&md));
}

// Version 7 and 12+4 lengths differ from init's, so a field left out of the copy would show.
TEST(Metadata, CopyTakesEveryField) {
    vorn_metadata_t src = patterned();
    src.version = 7;
    src.task_len = 12;
    src.op_len = 4;
    vorn_metadata_t dst = fresh();
    vorn_metadata_copy(&dst, &src);
    expect_same(src, dst);
}

// Each case changes one field of b, or one id byte, and states whether is_same must still hold.
TEST(Metadata, SamenessTable) {
    struct Case {
        const char *name;
        void (*change)(vorn_metadata_t *);
        int same;
    };
    const Case cases[] = {
        {"unchanged", [](vorn_metadata_t *) {}, 1},
        {"other version", [](vorn_metadata_t *md) { md->version = 3; }, 0},
        {"other task", [](vorn_metadata_t *md) { md->ids[0] ^= 1; }, 0},
        {"other op", [](vorn_metadata_t *md) { md->ids[27] ^= 1; }, 0},
        {"other flags", [](vorn_metadata_t *md) { md->flags ^= VORN_METADATA_FLAG_SAMPLED; }, 0},
        {"other task length", [](vorn_metadata_t *md) { md->task_len = 20; }, 0},
        {"other op length", [](vorn_metadata_t *md) { md->op_len = 4; }, 0},
        // The whole id areas count, not only the bytes the lengths cover.
        {"beyond a short task", [](vorn_metadata_t *md) { md->ids[19] ^= 1; }, 0},
    };
    vorn_metadata_t base = patterned();
    base.task_len = 12;
    base.op_len = 8;
    for (const Case &c : cases) {
        // b is written field by field over 0xFF, so its padding differs
        // from a's: only the fields may count.
        vorn_metadata_t a = base;
        vorn_metadata_t b;
        // Filling b with 0xFF first gives it padding bytes unlike a's, so a comparison of whole
        // structs would fail.
        std::memset(&b, 0xFF, sizeof(b));
        b.version = base.version;
        std::memcpy(b.ids, base.ids, sizeof(b.ids));
        b.task_len = base.task_len;
        b.op_len = base.op_len;
        b.flags = base.flags;
        c.change(&b);
        // Asked in both orders to check that the answer does not depend on argument order.
        EXPECT_EQ(c.same, vorn_metadata_is_same(&a, &b)) << c.name;
        EXPECT_EQ(c.same, vorn_metadata_is_same(&b, &a)) << c.name;
    }
}

// One captured log line: its level and message text.
struct Logged {
    int level;
    std::string msg;
};

// Log sink that pushes each line into the vector passed as user data; the other arguments are
// ignored.
void capture(void *user_data, int, int level, const char *, int, const char *msg) {
    static_cast<std::vector<Logged> *>(user_data)->push_back({level, msg});
}

// Init of a, init of b, the copy and the destroy should each log once at VORN_DEBUG_HIGH, four
// lines in all.
TEST(Metadata, LifecycleLogLines) {
    std::vector<Logged> seen;
    int saved_level = vorn_maximum_log_level;
    // Raising the global ceiling lets the high-detail lines through; the old value is restored
    // afterwards.
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    ASSERT_EQ(0, vorn_debug_log_add(capture, &seen, VORN_DEBUG_HIGH));
    vorn_metadata_t a, b;
    vorn_metadata_init(&a);
    vorn_metadata_init(&b);
    vorn_metadata_copy(&b, &a);
    vorn_metadata_destroy(&a);
    // The sink is removed before any assertion can return early, since it holds a pointer to this
    // stack vector.
    vorn_debug_log_remove(capture, &seen);
    vorn_maximum_log_level = saved_level;

    char expect[128];
    ASSERT_EQ(4u, seen.size());
    // Messages carry the record addresses as printed by %p, so they are rebuilt the same way here,
    // with the wording exactly as emitted; seen[1], b's init line, is not checked.
    std::snprintf(expect, sizeof(expect), "Initialized metadata @%p", static_cast<void *>(&a));
    EXPECT_EQ(expect, seen[0].msg);
    std::snprintf(expect, sizeof(expect), "Copyied metadata from %p to %p", static_cast<void *>(&a),
                  static_cast<void *>(&b));
    EXPECT_EQ(expect, seen[2].msg);
    std::snprintf(expect, sizeof(expect), "Destroyed metadata @%p", static_cast<void *>(&a));
    EXPECT_EQ(expect, seen[3].msg);
    for (const Logged &l : seen) EXPECT_EQ(VORN_DEBUG_HIGH, l.level);
}

TEST(Hex, BytesToHex) {
    const uint8_t bytes[] = {0x00, 0x9A, 0xFF, 0x10};
    char out[9] = "xxxxxxxx";
    // Writes two upper-case digits per byte; out[8] already holds the terminator.
    vorn_btoh(bytes, out, 4);
    EXPECT_STREQ("009AFF10", out);

    char untouched[2] = {'x', 'x'};
    vorn_btoh(bytes, untouched, 0);
    EXPECT_EQ('x', untouched[0]);

    // In place: the bytes sit at the front of the output buffer.
    char buf[9] = {};
    // The input bytes sit at the front of the output buffer they are converted into.
    std::memcpy(buf, bytes, 4);
    vorn_btoh(buf, buf, 4);
    EXPECT_STREQ("009AFF10", buf);
}

// Blocks of bytes and the single bytes before them, every byte value, in a
// separate buffer and in place.
TEST(Hex, EveryLengthAndByteValue) {
    // i * 7 + 3 modulo 256 visits every byte value within the first 256 entries.
    uint8_t bytes[300];
    for (size_t i = 0; i < sizeof(bytes); i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // Lengths around multiples of 8 and 16 as well as single bytes, up to 300.
    for (size_t n : {1, 7, 8, 9, 15, 16, 17, 30, 256, 300}) {
        std::string want;
        for (size_t i = 0; i < n; i++) {
            char pair[3];
            std::snprintf(pair, sizeof(pair), "%02X", bytes[i]);
            want += pair;
        }
        std::string out(2 * n, 'x');
        vorn_btoh(bytes, &out[0], n);
        EXPECT_EQ(want, out) << n;

        std::string in_place(2 * n, 'x');
        std::memcpy(&in_place[0], bytes, n);
        // In place, the first n bytes of the output string are also the input.
        vorn_btoh(in_place.data(), &in_place[0], n);
        EXPECT_EQ(want, in_place) << n;
    }
}

// Conversion fills bytes in order and returns -1 at the first bad pair, leaving later bytes as
// they were.
TEST(Hex, HexToBytesStopsAtFirstBadCharacter) {
    uint8_t out[4];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(-1, vorn_htob("12G456", 6, out));
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0xEE, out[1]);

    std::memset(out, 0xEE, sizeof(out));
    // Lower-case digits count as bad characters here.
    EXPECT_EQ(-1, vorn_htob("12ab", 4, out));
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0xEE, out[1]);

    // An odd last character is ignored, not read.
    std::memset(out, 0xEE, sizeof(out));
    // With three characters only one pair exists; the third character is not part of any pair.
    EXPECT_EQ(0, vorn_htob("ABz", 3, out));
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(0xEE, out[1]);

    // A zero length converts nothing and returns 0, leaving the 0xAB from before.
    EXPECT_EQ(0, vorn_htob("F0", 0, out));
    EXPECT_EQ(0xAB, out[0]);
}

class MetadataDeath : public ::testing::Test {
  protected:
    // The threadsafe style re-runs the test binary for each death check rather than only forking.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each null argument must stop at the assert that names it, in the form "Assertion `expr' failed".
TEST_F(MetadataDeath, NullArgumentsNameTheArgument) {
    vorn_metadata_t md = fresh();
    char buf[VORN_MAX_METADATA_STR_LEN];
    EXPECT_DEATH(vorn_metadata_init(nullptr), "Assertion `md' failed");
    EXPECT_DEATH(vorn_metadata_is_valid(nullptr), "Assertion `md' failed");
    EXPECT_DEATH(vorn_metadata_copy(nullptr, &md), "Assertion `tmd' failed");
    EXPECT_DEATH(vorn_metadata_copy(&md, nullptr), "Assertion `fmd' failed");
    EXPECT_DEATH(vorn_metadata_tostr(nullptr, buf, sizeof(buf)), "Assertion `md' failed");
    EXPECT_DEATH(vorn_metadata_tostr(&md, nullptr, sizeof(buf)), "Assertion `buf' failed");
    EXPECT_DEATH(vorn_metadata_fromstr(nullptr, "2B", 2), "Assertion `md' failed");
    EXPECT_DEATH(vorn_metadata_fromstr(&md, nullptr, 60), "Assertion `text' failed");
    EXPECT_DEATH(vorn_random_memory(nullptr, 4), "Assertion `buf' failed");
}

TEST_F(MetadataDeath, TostrBufferBelowTwicePackedLength) {
    vorn_metadata_t md = fresh();
    char buf[VORN_MAX_METADATA_STR_LEN];
    for (size_t len : {30, 45, 60}) {
        // A fresh record packs into 30 bytes; 30, 45 and 60 end at this assertion, while 29 in
        // TostrBufferSizes returns -1.
        EXPECT_DEATH(vorn_metadata_tostr(&md, buf, len), "Assertion `2\\*\\(unsigned\\)result < len' failed") << len;
    }
}

TEST_F(MetadataDeath, SetLengthsPreconditions) {
    vorn_metadata_t md = fresh();
    EXPECT_DEATH(vorn_metadata_set_lengths(&md, 0, 8), "Assertion `task_len != 0' failed");
    EXPECT_DEATH(vorn_metadata_set_lengths(&md, 20, 0), "Assertion `op_len != 0' failed");
    // Op length 12 gives 12 >> 2 = 3, past the limit of 2; task lengths 16 and 21 fail both sides
    // of the task check.
    EXPECT_DEATH(vorn_metadata_set_lengths(&md, 20, 12), "Assertion `\\(op_len >> 2\\) <= 2' failed");
    EXPECT_DEATH(vorn_metadata_set_lengths(&md, 16, 8),
                 "Assertion `\\(task_len >> 2\\) <= 3 \\|\\| task_len == 20' failed");
    EXPECT_DEATH(vorn_metadata_set_lengths(&md, 21, 8),
                 "Assertion `\\(task_len >> 2\\) <= 3 \\|\\| task_len == 20' failed");
    EXPECT_DEATH(vorn_metadata_set_lengths(nullptr, 20, 8), "Assertion `md' failed");
}

}  // namespace
