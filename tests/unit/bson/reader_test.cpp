/*
 * Tests the BSON reading side on documents built with the writer. It covers numeric conversions,
 * truthiness, dates and raw readers, text, binary, oid, regex and code readers, subdocuments,
 * iteration order, key lookup, sizes and copies. It also covers unknown type bytes, oid text and
 * the number-to-text table. The Reader fixture appends to b_, and the first doc() or at() call
 * finishes the buffer. WithHandler records error messages so the tests can compare them.
 */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bson_test_support.h"

using bson_test::messages;

namespace {

using namespace std::string_literals;

// Builds a document with a writer and hands out an iterator on a named element.
class Reader : public bson_test::WithHandler {
  protected:
    void SetUp() override {
        WithHandler::SetUp();
        vorn_bson_buffer_init(&b_);
    }
    void TearDown() override {
        vorn_bson_buffer_destroy(&b_);
        WithHandler::TearDown();
    }
    // Finishes b_ and wraps its data without ownership; later calls wrap the same finished data,
    // so every append must come before the first call.
    vorn_bson &doc() {
        vorn_bson_init(&doc_, vorn_bson_buffer_finish(&b_), 0);
        return doc_;
    }
    // A missing key fails the test but does not stop it.
    vorn_bson_iterator at(const char *key) {
        vorn_bson_iterator it;
        EXPECT_NE(0, vorn_bson_find(&it, &doc(), key)) << key;
        return it;
    }

    vorn_bson_buffer b_;
    vorn_bson doc_;
};

TEST_F(Reader, NumericReadersConvertAcrossTypes) {
    vorn_bson_append_double(&b_, "d+", 3.9);
    vorn_bson_append_double(&b_, "d-", -3.9);
    vorn_bson_append_double(&b_, "dbig", 1e300);
    vorn_bson_append_double(&b_, "dneg", -1e300);
    vorn_bson_append_double(&b_, "nan", std::nan(""));
    vorn_bson_append_int(&b_, "i", -7);
    // 0x100000005 read as an int keeps the low 32 bits, 5, and read as a double gives 4294967301.
    vorn_bson_append_long(&b_, "l", 0x100000005LL);
    vorn_bson_append_string(&b_, "s", "12");
    struct Case {
        const char *key;
        int32_t as_int;
        int64_t as_long;
        double as_double;
    };
    // Doubles are truncated toward zero: 3.9 gives 3 and -3.9 gives -3.
    const Case cases[] = {
        {"d+", 3, 3, 3.9},
        {"d-", -3, -3, -3.9},
        // Out of range saturates instead of being undefined.
        {"dbig", INT32_MAX, INT64_MAX, 1e300},
        {"dneg", INT32_MIN, INT64_MIN, -1e300},
        {"i", -7, -7, -7.0},
        {"l", 5, 0x100000005LL, 4294967301.0},
        {"s", 0, 0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        vorn_bson_iterator it = at(c.key);
        EXPECT_EQ(c.as_int, vorn_bson_iterator_int(&it));
        EXPECT_EQ(c.as_long, vorn_bson_iterator_long(&it));
        EXPECT_EQ(c.as_double, vorn_bson_iterator_double(&it));
    }
    // NaN converts to 0 in both integer readers.
    vorn_bson_iterator it = at("nan");
    EXPECT_EQ(0, vorn_bson_iterator_int(&it));
    EXPECT_EQ(0, vorn_bson_iterator_long(&it));
}

TEST_F(Reader, BoolReaderFollowsTheElementType) {
    vorn_bson_append_string(&b_, "string", "");
    vorn_bson_append_null(&b_, "null");
    vorn_bson_append_double(&b_, "d0", 0.0);
    vorn_bson_append_double(&b_, "d", 0.5);
    vorn_bson_append_int(&b_, "i0", 0);
    vorn_bson_append_int(&b_, "i", 2);
    vorn_bson_append_long(&b_, "l0", 0);
    vorn_bson_append_long(&b_, "l", 1LL << 40);
    vorn_bson_append_bool(&b_, "false", 0);
    vorn_bson_append_bool(&b_, "true", 9);
    vorn_bson_append_undefined(&b_, "undefined");
    // Strings are true even when empty, and undefined is true; numbers and bools are false only at
    // zero, and null is false.
    const std::pair<const char *, int> cases[] = {
        {"string", 1}, {"null", 0}, {"d0", 0},    {"d", 1},    {"i0", 0},        {"i", 1},
        {"l0", 0},     {"l", 1},    {"false", 0}, {"true", 1}, {"undefined", 1},
    };
    for (const auto &[key, expected] : cases) {
        vorn_bson_iterator it = at(key);
        EXPECT_EQ(expected, vorn_bson_iterator_bool(&it)) << key;
    }
    // The end marker counts as false.
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, doc().data);
    // The empty body only advances until next returns 0 at the terminator.
    while (vorn_bson_iterator_next(&it) > 0) {
    }
    EXPECT_EQ(0, vorn_bson_iterator_bool(&it));
}

TEST_F(Reader, DatesAndRawReaders) {
    vorn_bson_append_date(&b_, "neg", -1500);
    vorn_bson_append_date(&b_, "pos", 2999);
    vorn_bson_append_long(&b_, "l", -2);
    vorn_bson_iterator it = at("neg");
    EXPECT_EQ(-1500, vorn_bson_iterator_date(&it));
    EXPECT_EQ(-1, vorn_bson_iterator_time_t(&it)) << "truncated toward zero";
    it = at("pos");
    // 2999 ms is 2 whole seconds.
    EXPECT_EQ(2, vorn_bson_iterator_time_t(&it));
    it = at("l");
    EXPECT_EQ(-2, vorn_bson_iterator_long_raw(&it));
    EXPECT_EQ(-2, vorn_bson_iterator_int_raw(&it)) << "the first 4 bytes, whatever the type";
    EXPECT_EQ(-2, vorn_bson_iterator_bool_raw(&it)) << "the first byte";
    EXPECT_TRUE(std::isnan(vorn_bson_iterator_double_raw(&it))) << "int64 -2 read as a double";
    it = at("pos");
    // The date's value bytes: 2999 is 0x0BB7, stored little-endian across 8 bytes.
    EXPECT_EQ(0, std::memcmp("\xb7\x0b\0\0\0\0\0\0", vorn_bson_iterator_value(&it), 8));
}

TEST_F(Reader, TextBinaryOidRegexAndCodeReaders) {
    vorn_bson scope_doc;
    vorn_bson_buffer scope;
    vorn_bson_buffer_init(&scope);
    vorn_bson_append_int(&scope, "x", 1);
    // scope becomes {x: 1}, 12 bytes: 4 size, 1 type, "x" with NUL 2, 4 value, 1 terminator.
    vorn_bson_from_buffer(&scope_doc, &scope);
    vorn_bson_oid_t oid;
    vorn_bson_oid_from_string(&oid, "000102030405060708090a0b");

    vorn_bson_append_string(&b_, "s", "hello");
    vorn_bson_append_code(&b_, "c", "f()");
    vorn_bson_append_symbol(&b_, "sym", "S");
    vorn_bson_append_code_w_scope(&b_, "cws", "g()", &scope_doc);
    vorn_bson_append_binary(&b_, "bin", 4, "a\0b", 3);
    vorn_bson_append_oid(&b_, "oid", &oid);
    vorn_bson_append_regex(&b_, "re", "^x", "is");
    // Destroyed before the cws element is read below, so that element depends on the scope bytes
    // having been copied at append time.
    vorn_bson_destroy(&scope_doc);

    vorn_bson_iterator it = at("s");
    EXPECT_STREQ("hello", vorn_bson_iterator_string(&it));
    // The length counts the terminating NUL: "hello" gives 6.
    EXPECT_EQ(6, vorn_bson_iterator_string_len(&it));
    // The code reader accepts a plain string element, but gives nullptr for a symbol below.
    EXPECT_STREQ("hello", vorn_bson_iterator_code(&it));
    vorn_bson view;
    vorn_bson_iterator_code_scope(&it, &view);
    EXPECT_EQ(5, vorn_bson_size(&view)) << "no scope: the empty document";
    EXPECT_EQ(0, view.owned);

    it = at("c");
    EXPECT_STREQ("f()", vorn_bson_iterator_code(&it));
    it = at("sym");
    EXPECT_EQ(nullptr, vorn_bson_iterator_code(&it));
    EXPECT_STREQ("S", vorn_bson_iterator_string(&it));

    it = at("cws");
    EXPECT_STREQ("g()", vorn_bson_iterator_code(&it));
    vorn_bson_iterator_code_scope(&it, &view);
    EXPECT_EQ(12, vorn_bson_size(&view));
    vorn_bson_iterator sub;
    ASSERT_EQ(VORN_BSON_INT, vorn_bson_find(&sub, &view, "x"));
    EXPECT_EQ(1, vorn_bson_iterator_int(&sub));

    it = at("bin");
    // Subtype 4 and length 3, with the embedded NUL kept in the data.
    EXPECT_EQ(3, vorn_bson_iterator_bin_len(&it));
    EXPECT_EQ(4, vorn_bson_iterator_bin_type(&it));
    EXPECT_EQ("a\0b"s, std::string(vorn_bson_iterator_bin_data(&it), 3));

    it = at("oid");
    char text[25];
    // 24 hex digits plus NUL fill text exactly.
    vorn_bson_oid_to_string(vorn_bson_iterator_oid(&it), text);
    EXPECT_STREQ("000102030405060708090a0b", text);

    it = at("re");
    EXPECT_STREQ("^x", vorn_bson_iterator_regex(&it));
    EXPECT_STREQ("is", vorn_bson_iterator_regex_opts(&it));
}

TEST_F(Reader, SubdocumentsAndIterationOrder) {
    vorn_bson_append_int(&b_, "a", 1);
    vorn_bson_append_start_object(&b_, "o");
    vorn_bson_append_string(&b_, "in", "side");
    vorn_bson_append_finish_object(&b_);
    vorn_bson_append_start_array(&b_, "arr");
    vorn_bson_append_finish_object(&b_);
    vorn_bson_append_bool(&b_, "z", 1);

    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, doc().data);
    // After init, first is 1 and cur sits just past the 4-byte size prefix.
    EXPECT_EQ(1, it.first);
    EXPECT_EQ(doc().data + 4, it.cur);
    std::vector<std::pair<std::string, int>> seen;
    int type;
    while ((type = vorn_bson_iterator_next(&it)) > 0) {
        // type() and more() both repeat the type of the element just reached.
        EXPECT_EQ(type, vorn_bson_iterator_type(&it));
        EXPECT_EQ(type, vorn_bson_iterator_more(&it));
        seen.emplace_back(vorn_bson_iterator_key(&it), type);
    }
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"a", 0x10}, {"o", 0x03}, {"arr", 0x04}, {"z", 0x08}}), seen);
    EXPECT_EQ(0, vorn_bson_iterator_more(&it));
    EXPECT_EQ(0, vorn_bson_iterator_next(&it)) << "stays at the end";

    it = at("o");
    vorn_bson sub;
    vorn_bson_iterator_subobject(&it, &sub);
    EXPECT_EQ(0, sub.owned);
    // 18 bytes: 4 size, 1 type, "in" with NUL 3, 4 length, "side" with NUL 5, 1 terminator.
    EXPECT_EQ(18, vorn_bson_size(&sub));
    vorn_bson_iterator inner;
    // The subiterator starts inside the value, so its first next lands on "in".
    vorn_bson_iterator_subiterator(&it, &inner);
    ASSERT_EQ(VORN_BSON_STRING, vorn_bson_iterator_next(&inner));
    EXPECT_STREQ("side", vorn_bson_iterator_string(&inner));
    EXPECT_EQ(0, vorn_bson_iterator_next(&inner));

    it = at("arr");
    vorn_bson_iterator_subiterator(&it, &inner);
    EXPECT_EQ(0, vorn_bson_iterator_next(&inner)) << "empty array";
}

TEST_F(Reader, FindMatchesWholeKeysOnly) {
    vorn_bson_append_int(&b_, "key", 1);
    vorn_bson_append_string(&b_, "keys", "x");
    vorn_bson_iterator it;
    EXPECT_EQ(0, vorn_bson_find(&it, &doc(), "missing"));
    // A prefix of a key or a different case does not match.
    EXPECT_EQ(0, vorn_bson_find(&it, &doc(), "ke"));
    EXPECT_EQ(0, vorn_bson_find(&it, &doc(), "Key"));
    EXPECT_EQ(VORN_BSON_STRING, vorn_bson_find(&it, &doc(), "keys"));
    EXPECT_STREQ("keys", vorn_bson_iterator_key(&it));
    vorn_bson empty;
    // An empty document finds nothing.
    EXPECT_EQ(0, vorn_bson_find(&it, vorn_bson_empty(&empty), "key"));
}

TEST_F(Reader, ViewsSizesAndCopies) {
    vorn_bson view;
    // The literal plus its implicit NUL is 8 bytes; the first 4 are the size prefix, here 5.
    char data[] = "\x05\0\0\0\0\0\0";
    // Refused when the given length is shorter than the size prefix, and for length 0.
    EXPECT_EQ(nullptr, vorn_bson_init_safe(&view, data, 0, 4));
    EXPECT_EQ(nullptr, vorn_bson_init_safe(&view, data, 0, 0));
    data[0] = 6;
    EXPECT_EQ(nullptr, vorn_bson_init_safe(&view, data, 0, 5)) << "shorter than its size prefix";
    EXPECT_EQ(&view, vorn_bson_init_safe(&view, data, 0, 6));
    EXPECT_EQ(data, view.data);
    EXPECT_EQ(6, vorn_bson_size(&view));
    EXPECT_EQ(6, vorn_bson_size_from_buffer(data));

    EXPECT_EQ(0, vorn_bson_size(nullptr));
    // A null pointer and a document with null data both have size 0.
    vorn_bson null_doc = {nullptr, 0};
    EXPECT_EQ(0, vorn_bson_size(&null_doc));

    vorn_bson empty;
    vorn_bson_empty(&empty);
    EXPECT_EQ("\x05\0\0\0\0"s, std::string(empty.data, 5));
    EXPECT_EQ(0, empty.owned);
    vorn_bson_destroy(&empty);  // never released: a second view still sees it
    EXPECT_EQ(5, vorn_bson_size(vorn_bson_empty(&empty)));

    vorn_bson_append_string(&b_, "k", "v");
    vorn_bson copy;
    // The copy allocates its own bytes: owned is 1 and data differs, while the contents are equal.
    ASSERT_EQ(1, vorn_bson_copy(&copy, &doc()));
    EXPECT_EQ(1, copy.owned);
    EXPECT_NE(doc().data, copy.data);
    EXPECT_EQ(bson_test::doc_bytes(doc().data), bson_test::doc_bytes(copy.data));
    vorn_bson_destroy(&copy);
    // Destroying an owned copy clears its data pointer.
    EXPECT_EQ(nullptr, copy.data);
    // A null destination returns 0.
    EXPECT_EQ(0, vorn_bson_copy(nullptr, &doc()));
}

// Hand-made documents with a type byte our writer never produces.
TEST_F(Reader, UnknownTypesAreReportedAndTheIteratorStays) {
    // The type byte is read as a signed char, so bytes above 0x7F show as negative: 0x80 gives
    // -128 and 0xFF gives -1.
    const std::pair<unsigned char, const char *> cases[] = {
        {0x13, "unknown type: 19"},
        {0x7F, "unknown type: 127"},
        {0x80, "unknown type: -128"},
        {0xFF, "unknown type: -1"},
    };
    for (const auto &[type, message] : cases) {
        SCOPED_TRACE(message);
        messages().clear();
        // An int 'a' = 1, then element 'b' with the test type and no value bytes, then the
        // terminator; raw[0] sets the size.
        std::string raw = "\0\0\0\0\x10\x61\0\x01\0\0\0"s + static_cast<char>(type) + "b\0\0"s;
        raw[0] = static_cast<char>(raw.size());
        vorn_bson_iterator it;
        vorn_bson_iterator_init(&it, raw.data());
        ASSERT_EQ(VORN_BSON_INT, vorn_bson_iterator_next(&it));
        // Reaching the unknown element returns its signed type and reports nothing.
        EXPECT_EQ(static_cast<signed char>(type), vorn_bson_iterator_next(&it));
        const char *cur = it.cur;
        // Each attempt to move past it returns -1, leaves cur in place and reports once, so the
        // two attempts give two messages.
        EXPECT_EQ(-1, vorn_bson_iterator_next(&it));
        EXPECT_EQ(cur, it.cur);
        EXPECT_EQ(-1, vorn_bson_iterator_next(&it));
        EXPECT_EQ((std::vector<std::string>{message, message}), messages());

        // find ends at the unknown element instead of repeating it.
        vorn_bson doc;
        vorn_bson_init(&doc, raw.data(), 0);
        // The search for a missing key stops at the unknown element and returns 0, while 'a'
        // before it is still found.
        EXPECT_EQ(0, vorn_bson_find(&it, &doc, "missing"));
        EXPECT_EQ(VORN_BSON_INT, vorn_bson_find(&it, &doc, "a"));
    }
}

TEST(BsonOid, HexTextBothWaysAndGeneratedTime) {
    vorn_bson_oid_t oid;
    // Mixed-case hex is accepted, and the output is lowercase.
    vorn_bson_oid_from_string(&oid, "5FEDCBA9aBcDeF0123456789");
    char text[26];
    // Filled with 'X' so that a missing NUL after the 24 digits would make STREQ fail.
    std::memset(text, 'X', sizeof text);
    vorn_bson_oid_to_string(&oid, text);
    EXPECT_STREQ("5fedcba9abcdef0123456789", text);
    EXPECT_EQ(0x5FEDCBA9, vorn_bson_oid_generated_time(&oid)) << "big-endian";

    // Each non-hex character counts as a 0 digit: "zz" gives 00, "g2" gives 02 and "--" gives 00.
    vorn_bson_oid_from_string(&oid, "zz01g2ff--ffffffffffffff");
    vorn_bson_oid_to_string(&oid, text);
    EXPECT_STREQ("000102ff00ffffffffffffff", text) << "other characters count as 0";
}

TEST(BsonNumstr, TableAndFormattedNumbers) {
    char text[12];
    char expected[12];
    // Below 1000, both the precomputed table and vorn_bson_numstr must match printf.
    for (int n = 0; n < 1000; ++n) {
        std::snprintf(expected, sizeof expected, "%d", n);
        ASSERT_STREQ(expected, vorn_bson_numstrs[n]);
        vorn_bson_numstr(text, n);
        ASSERT_STREQ(expected, text);
    }
    // Numbers outside the table, including both int limits; INT_MIN takes 11 characters plus NUL,
    // which fills text.
    const std::pair<int, const char *> cases[] = {
        {1000, "1000"}, {123456, "123456"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto &[n, text_expected] : cases) {
        vorn_bson_numstr(text, n);
        EXPECT_STREQ(text_expected, text);
    }
}

}  // namespace
