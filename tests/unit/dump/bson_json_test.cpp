/*
 * Checks corvatide::dump's BSON-to-JSON conversion against bytes built by bson_bytes rather than
 * by the library's own writer. Single documents go through document_to_json via to_json, and
 * sequences go through decode_all. decode_all runs both the in-memory reader and the stream reader
 * over the same bytes and requires them to agree on the lines, the success flag and every error
 * field. The tests cover one element of each type, empty and nested containers and the depth
 * limit, string escaping with invalid UTF-8, and number and base64 formatting. They also cover
 * corrupt input, where the error must give the offset of the document and of the faulty byte while
 * the complete documents before it are still delivered.
 */
#include "dump/bson_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "dump/bson_bytes.h"

using bson_bytes::Bytes;
using bson_bytes::Doc;
using corvatide::dump::DecodeError;

namespace {

// Returns whatever the converter wrote to out even on failure, after recording a failed
// expectation that carries the error text.
std::string to_json(const Bytes &b) {
    std::string out, error;
    EXPECT_TRUE(corvatide::dump::document_to_json(b.data(), b.size(), out, error)) << error;
    return out;
}

// Every type the writer can produce, in one document, keys in a deliberately
// unsorted order.
TEST(BsonJson, EveryTypeInDocumentOrder) {
    // The bytes run 00, 11, 22 … BB, so the expected hex string is easy to check by eye.
    Bytes oid;
    for (uint8_t i = 0; i < 12; ++i) oid.push_back(i * 0x11);
    // Builds the value for the 0x0C element: a length-prefixed name followed by the twelve id
    // bytes, which is expected back as a $ref/$id object.
    Bytes dbpointer;
    bson_bytes::put_string(dbpointer, "db.coll");
    dbpointer.insert(dbpointer.end(), oid.begin(), oid.end());
    Doc d;
    d.dbl("d", 1.5)
        .str("s", "hi")
        .doc("o", Doc().i32("x", 1))
        .arr("a", Doc().i32("0", 1).str("1", "two"))
        .bin("b", 0, {'a', 'b', 'c', 'd'})
        .raw(0x06, "u", {})
        .oid("id", oid)
        .boolean("t", 1)
        .boolean("f", 0)
        .date("dt", -1500)
        .raw(0x0A, "n", {})
        .regex("r", "^a.*$", "im")
        .raw(0x0C, "p", dbpointer)
        .str("c", "f()", 0x0D)
        .str("sym", "S", 0x0E)
        .code_w_scope("cws", "x+1", Doc().i32("x", 2))
        .i32("i", -7)
        .i32("imin", std::numeric_limits<int32_t>::min())
        .i64("ts", -1, 0x11)
        .i64("l", 9007199254740993)
        .i64("lmin", std::numeric_limits<int64_t>::min())
        .str("_V", "1");
    // Keys keep insertion order. ts, written as -1, prints as 18446744073709551615, so that type
    // is shown unsigned. l is 2^53+1 and prints exactly, which a round trip through double would
    // not give.
    EXPECT_EQ(
        "{\"d\":1.5,\"s\":\"hi\",\"o\":{\"x\":1},\"a\":[1,\"two\"],\"b\":\"YWJjZA==\",\"u\":null,"
        "\"id\":\"00112233445566778899aabb\",\"t\":true,\"f\":false,\"dt\":-1500,\"n\":null,"
        "\"r\":\"/^a.*$/im\",\"p\":{\"$ref\":\"db.coll\",\"$id\":\"00112233445566778899aabb\"},"
        "\"c\":\"f()\",\"sym\":\"S\",\"cws\":{\"code\":\"x+1\",\"scope\":{\"x\":2}},\"i\":-7,\"imin\":-2147483648,"
        "\"ts\":18446744073709551615,\"l\":9007199254740993,\"lmin\":-9223372036854775808,\"_V\":\"1\"}",
        to_json(d.bytes()));
}

TEST(BsonJson, EmptyAndDeeplyNestedContainers) {
    // An empty document is the 5-byte minimum and prints as {}.
    EXPECT_EQ("{}", to_json(Doc().bytes()));
    EXPECT_EQ("{\"e\":{},\"a\":[]}", to_json(Doc().doc("e", Doc()).arr("a", Doc()).bytes()));
    // Arrays print their elements in order whatever their keys say.
    EXPECT_EQ(
        "{\"a\":[[{\"k\":[true]}],3]}",
        to_json(
            Doc().arr("a", Doc().arr("0", Doc().doc("0", Doc().arr("k", Doc().boolean("0", 7)))).i32("9", 3)).bytes()));

    // Nesting up to the limit is followed; one level more is refused.
    auto nested = [](int levels) {
        // Starts from one int32 element and wraps it `levels` times, so nested(n) puts n documents
        // around the innermost one.
        Doc d = Doc().i32("x", 1);
        for (int i = 0; i < levels; ++i) d = Doc().doc("d", d);
        return d.bytes();
    };
    std::string out, error;
    // Each nested() call yields a temporary that lives until the end of the full expression, so
    // the pointer stays valid for the call; both calls build equal bytes.
    EXPECT_TRUE(corvatide::dump::document_to_json(nested(corvatide::dump::kMaxDepth).data(),
                                                  nested(corvatide::dump::kMaxDepth).size(), out, error))
        << error;
    Bytes too_deep = nested(corvatide::dump::kMaxDepth + 1);
    EXPECT_FALSE(corvatide::dump::document_to_json(too_deep.data(), too_deep.size(), out, error));
    // The reason is matched as a substring, so the prefix and offsets around it don't matter.
    EXPECT_NE(std::string::npos, error.find("nesting deeper than 100 levels")) << error;
}

TEST(BsonJson, StringEscaping) {
    // raw is the string content that is stored; json is the exact JSON token expected, quotes
    // included.
    struct Case {
        std::string raw;
        std::string json;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},  // a NUL inside the declared length
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},                                                  // never valid
        {"a\xC3", "\"a\xEF\xBF\xBD\""},                                                // cut sequence at the end
        {"\xC3(", "\"\xEF\xBF\xBD(\""},                                                // lead byte without continuation
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong '/'
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\x80", "\"\xEF\xBF\xBD\""},                                                  // stray continuation
    };
    for (const auto &c : cases) {
        // c.raw is streamed into the failure message so that a failing case can be identified.
        EXPECT_EQ("{\"k\":" + c.json + "}", to_json(Doc().str("k", c.raw).bytes())) << c.raw;
        // Keys go through the same escaping (a key cannot hold a NUL).
        if (c.raw.find('\0') == std::string::npos) {
            EXPECT_EQ("{" + c.json + ":1}", to_json(Doc().i32(c.raw, 1).bytes())) << c.raw;
        }
    }
    // The pattern and the options are escaped separately and then joined as one /pattern/options
    // JSON string.
    EXPECT_EQ("{\"r\":\"/a\\\"\\n/\\u0001\"}", to_json(Doc().regex("r", "a\"\n", "\x01").bytes()));
}

TEST(BsonJson, NumbersAndBinary) {
    struct DoubleCase {
        double value;
        const char *json;
    };
    // Integral values keep a trailing .0, and large or small magnitudes use a signed exponent of
    // at least two digits. NaN and the infinities become strings because JSON has no literal for
    // them.
    const DoubleCase doubles[] = {
        {3.0, "3.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {-2.5e-8, "-2.5e-08"},
        {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
        {std::numeric_limits<double>::infinity(), "\"Infinity\""},
        {-std::numeric_limits<double>::infinity(), "\"-Infinity\""},
    };
    for (const auto &c : doubles)
        EXPECT_EQ(std::string("{\"d\":") + c.json + "}", to_json(Doc().dbl("d", c.value).bytes())) << c.value;

    struct BinaryCase {
        std::string data;
        const char *base64;
    };
    // These cover each padding length (none, one or two '=') and the '/' that high bytes produce.
    // Subtype 0x80 shows that the subtype does not change the encoding.
    const BinaryCase binaries[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
    };
    for (const auto &c : binaries)
        EXPECT_EQ(std::string("{\"b\":\"") + c.base64 + "\"}",
                  to_json(Doc().bin("b", 0x80, Bytes(c.data.begin(), c.data.end())).bytes()))
            << c.data;
}

// Decodes with both the in-memory and the stream reader and checks they agree.
struct Decoded {
    // Holds each JSON string given to the callback, in order of delivery.
    std::vector<std::string> lines;
    bool ok;
    // The two readers are compared on document_offset, offset and reason.
    DecodeError error;
};

Decoded decode_all(const Bytes &input) {
    Decoded mem;
    mem.ok = corvatide::dump::documents_to_json(
        input.data(), input.size(), [&](std::string_view j) { mem.lines.emplace_back(j); }, mem.error);

    Decoded stream;
    // tmpfile's file is removed when it is closed; the rewind puts the stream reader at the first
    // byte.
    std::FILE *f = std::tmpfile();
    // Empty input writes nothing, so the stream reader then sees an empty file.
    std::fwrite(input.data(), 1, input.size(), f);
    std::rewind(f);
    stream.ok = corvatide::dump::stream_to_json(
        f, [&](std::string_view j) { stream.lines.emplace_back(j); }, stream.error);
    std::fclose(f);

    // Beyond equal output, a failure must be reported at the same offsets with the same text by
    // both readers.
    EXPECT_EQ(mem.ok, stream.ok);
    EXPECT_EQ(mem.lines, stream.lines);
    EXPECT_EQ(mem.error.document_offset, stream.error.document_offset);
    EXPECT_EQ(mem.error.offset, stream.error.offset);
    EXPECT_EQ(mem.error.reason, stream.error.reason);
    return mem;
}

TEST(BsonJson, ConcatenatedDocuments) {
    Bytes a = Doc().str("_V", "1").i64("TID", 42).bytes();
    Bytes b = Doc().arr("x", Doc().dbl("0", 0.5)).bytes();
    // Repeating a shows that a document decodes the same after another document.
    Decoded d = decode_all(bson_bytes::concat({a, b, a}));
    EXPECT_TRUE(d.ok) << d.error.reason;
    EXPECT_EQ((std::vector<std::string>{"{\"_V\":\"1\",\"TID\":42}", "{\"x\":[0.5]}", "{\"_V\":\"1\",\"TID\":42}"}),
              d.lines);

    // Zero bytes of input succeed with no documents, unlike document_to_json, which rejects a zero
    // size at the end of this file.
    Decoded empty = decode_all({});
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.lines.empty());
}

// Overwrites bytes starting at index `at`; .at() throws if the patch runs past the end instead of
// growing the vector.
Bytes with(Bytes b, size_t at, std::initializer_list<uint8_t> patch) {
    for (uint8_t v : patch) b.at(at++) = v;
    return b;
}

// Keeps the first n bytes, making a document that is cut short.
Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Every fault is found, named with the offset of its document and of the
// faulty byte, and the complete documents before it are still delivered.
TEST(BsonJson, CorruptInputStopsAtTheFault) {
    // 23 = 4 (size) + 11 (type, "s\0", length, "abc\0") + 7 (type, "i\0", int32) + 1. So byte 7
    // begins the string length, 14 is the string's zero, 15 is the int32's type byte and 22 is the
    // final zero.
    const Bytes good = Doc().str("s", "abc").i32("i", 1).bytes();  // 23 bytes
    ASSERT_EQ(23u, good.size());
    const size_t g = good.size();  // the corrupt document follows one good one
    Bytes deep = Doc().i32("x", 1).bytes();
    // Each round adds two document levels, an outer doc and the element written through raw(0x03),
    // so the result goes well past kMaxDepth.
    for (int i = 0; i <= corvatide::dump::kMaxDepth; ++i) deep = Doc().doc("d", Doc().raw(0x03, "e", deep)).bytes();

    struct Case {
        const char *name;
        Bytes doc;
        const char *reason;
        size_t fault;       // relative to the corrupt document
        // A cut document is placed last, since any bytes after it would be read as part of it.
        bool last = false;  // a cut document can only be the last one
    };
    // In "key runs to the end", the 10-byte document loses its key's zero at byte 8; its final
    // zero does not end the key, and the fault is reported where the key starts, byte 5. In
    // "nested size past parent", the child starts at 7 in a 20-byte parent, which leaves 12 bytes
    // before the parent's zero. The minimum of 14 is 4 (size) + 5 (shortest string) + 5 (empty
    // scope). In the mismatch case the scope ends at 22, short of the declared 19 bytes.
    const Case cases[] = {
        {"short header", {0x10, 0x00, 0x00}, "truncated: 3 bytes remain, a document needs at least 5", 0, true},
        {"size below 5", {0x04, 0x00, 0x00, 0x00, 0x00}, "document size 4 is below the minimum of 5", 0},
        {"negative size", {0x00, 0x00, 0x00, 0x80, 0x00}, "document size -2147483648 is below the minimum of 5", 0},
        {"truncated document", cut(good, 10), "truncated: document size 23 but only 10 bytes remain", 0, true},
        {"no terminating zero", with(good, 22, {0x01}), "document does not end with a zero byte", 22},
        {"string length past end", with(good, 7, {0xFF}), "string length 255 runs past the end of the document", 7},
        {"string length zero", with(good, 7, {0x00}), "string length 0 is below 1", 7},
        {"string not terminated", with(good, 14, {'x'}), "string is not terminated by a zero byte", 14},
        {"unknown type", with(good, 15, {0x13}), "unknown element type 0x13", 15},
        {"max key", with(good, 15, {0x7F}), "unknown element type 0x7f", 15},
        {"early zero", with(good, 15, {0x00}), "zero byte before the document's declared end", 15},
        {"key runs to the end", with(Doc().raw(0x10, "key", {}).bytes(), 8, {'x'}),
         "element key is not terminated by a zero byte", 5},
        {"int32 cut", Doc().raw(0x10, "i", {1, 2}).bytes(), "int32 runs past the end of the document", 7},
        {"double cut", Doc().raw(0x01, "d", {1, 2, 3, 4, 5, 6, 7}).bytes(), "double runs past the end of the document",
         7},
        {"nested size past parent", with(Doc().doc("o", Doc().i32("x", 1)).bytes(), 7, {0x40}),
         "document size 64 runs past the end of the data (12 bytes left)", 7},
        {"negative binary length", with(Doc().bin("b", 0, {1, 2}).bytes(), 7, {0xFE, 0xFF, 0xFF, 0xFF}),
         "binary length -2 is negative", 7},
        {"binary past end", with(Doc().bin("b", 0, {1, 2}).bytes(), 7, {0x03}),
         "binary length 3 runs past the end of the document", 7},
        {"regex options unterminated", with(Doc().regex("r", "a", "i").bytes(), 10, {'x'}),
         "regex options are not terminated by a zero byte", 9},
        {"code with scope too small", with(Doc().code_w_scope("c", "x", Doc()).bytes(), 7, {0x0D}),
         "code with scope size 13 is below the minimum of 14", 7},
        {"code with scope mismatch", with(Doc().code_w_scope("c", "x", Doc()).str("z", "").bytes(), 7, {0x0F + 4}),
         "code with scope size does not match its contents", 22},
        {"too deep", deep, "nesting deeper than 100 levels", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A good document follows the corrupt one unless it is cut, so decoding must stop at the
        // fault rather than resume after it.
        Decoded d = decode_all(c.last ? bson_bytes::concat({good, c.doc}) : bson_bytes::concat({good, c.doc, good}));
        EXPECT_FALSE(d.ok);
        // Only the leading good document is delivered.
        EXPECT_EQ(1u, d.lines.size());
        EXPECT_EQ(g, d.error.document_offset);
        EXPECT_NE(std::string::npos, d.error.reason.find(c.reason)) << d.error.reason;
        // For the too-deep case only the reason and the document offset are checked.
        if (std::string(c.name) != "too deep") {
            EXPECT_EQ(g + c.fault, d.error.offset) << d.error.reason;
        }
    }
}

// document_to_json requires the buffer to hold exactly one document: a 12-byte document (4 + 7 +
// 1) fails with extra bytes after it and fails when the buffer is short.
TEST(BsonJson, SingleDocumentMustFillItsBuffer) {
    Bytes doc = Doc().i32("i", 1).bytes();
    std::string out, error;
    Bytes longer = bson_bytes::concat({doc, {0, 0}});
    EXPECT_FALSE(corvatide::dump::document_to_json(longer.data(), longer.size(), out, error));
    // The message gives the document's offset, the reason, and the faulty byte's offset in
    // parentheses when there is one.
    EXPECT_EQ("corrupt document at byte offset 0: 2 trailing bytes after the document (at byte offset 12)", error);
    EXPECT_FALSE(corvatide::dump::document_to_json(doc.data(), doc.size() - 1, out, error));
    EXPECT_EQ("corrupt document at byte offset 0: truncated: document size 12 but only 11 bytes remain", error);
    // A zero-length buffer is an error here, while documents_to_json accepts empty input.
    EXPECT_FALSE(corvatide::dump::document_to_json(doc.data(), 0, out, error));
}

}  // namespace
