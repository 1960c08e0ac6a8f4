/*
 * Tests the BSON buffer writer by appending elements and comparing the bytes between the length
 * field and the write cursor, or the finished document, with hand-built byte strings. The fixture
 * gives each test a buffer that is initialised after the handler base is set up and destroyed
 * before it is torn down. Error reports are read from the handler's messages list and compared
 * exactly. The cases cover finished and destroyed buffers, exact element encodings, nested length
 * fields, growth and failed growth, the nesting depth limit, handing memory to a view, copying
 * elements through an iterator, the raw writers, and recycling of finished documents across
 * threads.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bson/bson_private.h"
#include "bson_test_support.h"

using bson_test::bytes;
using bson_test::doc_bytes;
using bson_test::messages;

// Oversized requests must come back as null, not stop the test binary.
extern "C" const char *__asan_default_options() {
    // AddressSanitizer reads this hook at startup, so the option only matters in sanitizer builds.
    return "allocator_may_return_null=1";
}

namespace {

using namespace std::string_literals;

// Each test gets its own buffer; tests read its start, cur, capacity, finished and stack_pos
// fields directly.
class Writer : public bson_test::WithHandler {
  protected:
    void SetUp() override {
        WithHandler::SetUp();
        // Init returns the buffer it was given on success, and the assertion stops the test before
        // any append if it does not.
        ASSERT_EQ(&b_, vorn_bson_buffer_init(&b_));
    }
    void TearDown() override {
        // Tests that already destroyed the buffer or gave its memory to a view reach this point
        // with start already null, so this is then a second destroy.
        vorn_bson_buffer_destroy(&b_);
        WithHandler::TearDown();
    }
    // Bytes written since the length field.
    std::string body() const { return bytes(b_.start + 4, static_cast<size_t>(b_.cur - b_.start - 4)); }

    // Set up fresh by SetUp for every test, so no test sees another test's bytes or state.
    vorn_bson_buffer b_;
};

// One append of every kind; used to check that none of them writes into a
// closed buffer.
const std::vector<std::pair<const char *, std::function<vorn_bson_buffer *(vorn_bson_buffer *)>>> &all_appends() {
    // Bytes 1 to 12, so the encoded id can be checked byte for byte.
    static vorn_bson_oid_t oid = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    static vorn_bson empty;
    // This runs on every call and refills the static empty document, while the vector below is
    // built only on the first call; its lambdas capture nothing and use these statics instead.
    vorn_bson_empty(&empty);
    static const std::vector<std::pair<const char *, std::function<vorn_bson_buffer *(vorn_bson_buffer *)>>> appends = {
        {"estart", [](vorn_bson_buffer *b) { return vorn_bson_append_estart(b, VORN_BSON_INT, "k", 4); }},
        {"double", [](vorn_bson_buffer *b) { return vorn_bson_append_double(b, "k", 1.5); }},
        {"string", [](vorn_bson_buffer *b) { return vorn_bson_append_string(b, "k", "v"); }},
        {"bson", [](vorn_bson_buffer *b) { return vorn_bson_append_bson(b, "k", &empty); }},
        {"binary", [](vorn_bson_buffer *b) { return vorn_bson_append_binary(b, "k", 0, "xy", 2); }},
        {"undefined", [](vorn_bson_buffer *b) { return vorn_bson_append_undefined(b, "k"); }},
        {"oid", [](vorn_bson_buffer *b) { return vorn_bson_append_oid(b, "k", &oid); }},
        {"bool", [](vorn_bson_buffer *b) { return vorn_bson_append_bool(b, "k", 1); }},
        {"date", [](vorn_bson_buffer *b) { return vorn_bson_append_date(b, "k", 5); }},
        {"time_t", [](vorn_bson_buffer *b) { return vorn_bson_append_time_t(b, "k", 5); }},
        {"null", [](vorn_bson_buffer *b) { return vorn_bson_append_null(b, "k"); }},
        {"regex", [](vorn_bson_buffer *b) { return vorn_bson_append_regex(b, "k", "a*", "i"); }},
        {"code", [](vorn_bson_buffer *b) { return vorn_bson_append_code(b, "k", "f()"); }},
        {"symbol", [](vorn_bson_buffer *b) { return vorn_bson_append_symbol(b, "k", "s"); }},
        {"code_w_scope", [](vorn_bson_buffer *b) { return vorn_bson_append_code_w_scope(b, "k", "f()", &empty); }},
        {"int", [](vorn_bson_buffer *b) { return vorn_bson_append_int(b, "k", 1); }},
        {"long", [](vorn_bson_buffer *b) { return vorn_bson_append_long(b, "k", 1); }},
        {"start_object", [](vorn_bson_buffer *b) { return vorn_bson_append_start_object(b, "k"); }},
        {"start_array", [](vorn_bson_buffer *b) { return vorn_bson_append_start_array(b, "k"); }},
        {"ensure_space", [](vorn_bson_buffer *b) { return vorn_bson_ensure_space(b, 1); }},
    };
    // A reference to the static list, shared by every caller.
    return appends;
}

TEST_F(Writer, FreshBufferFinishesAsTheEmptyDocument) {
    EXPECT_EQ(1024, initialBufferSize);
    EXPECT_EQ(1024, b_.capacity);
    // The first 4 bytes are kept free for the int32 total length, which finish fills in.
    EXPECT_EQ(b_.start + 4, b_.cur);
    EXPECT_EQ(0, b_.finished);
    EXPECT_EQ(0, b_.stack_pos);
    const char *data = vorn_bson_buffer_finish(&b_);
    ASSERT_EQ(b_.start, data);
    // Five bytes: the length 5 in little-endian order, then the terminating NUL.
    EXPECT_EQ("\x05\0\0\0\0"s, doc_bytes(data));
    EXPECT_EQ(1, b_.finished);
}

TEST_F(Writer, FinishingTwiceReturnsTheSamePointerAndWritesNothing) {
    vorn_bson_append_int(&b_, "a", 1);
    char *first = vorn_bson_buffer_finish(&b_);
    std::string before = doc_bytes(first);
    char *cur = b_.cur;
    // A second finish only returns the stored start, leaving cur where it was, so no second
    // terminator is written.
    EXPECT_EQ(first, vorn_bson_buffer_finish(&b_));
    EXPECT_EQ(cur, b_.cur);
    EXPECT_EQ(before, doc_bytes(first));
}

TEST_F(Writer, AppendsToAFinishedBufferFailSilently) {
    vorn_bson_append_int(&b_, "a", 1);
    const char *data = vorn_bson_buffer_finish(&b_);
    std::string before = doc_bytes(data);
    for (const auto &[name, append] : all_appends()) {
        SCOPED_TRACE(name);
        // Finish_object is checked after each append as well, and it is refused on a closed buffer
        // too.
        EXPECT_EQ(nullptr, append(&b_));
        EXPECT_EQ(nullptr, vorn_bson_append_finish_object(&b_));
    }
    // A finished buffer refuses appends without any report, unlike the destroyed buffer in the
    // next test.
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(before, doc_bytes(data));
}

TEST_F(Writer, AppendsToADestroyedBufferAreReported) {
    // Destroy nulls start and cur and marks the buffer finished, so later appends are stopped by
    // the same finished check.
    vorn_bson_buffer_destroy(&b_);
    EXPECT_EQ(nullptr, b_.start);
    EXPECT_EQ(nullptr, b_.cur);
    EXPECT_EQ(1, b_.finished);
    for (const auto &[name, append] : all_appends()) {
        SCOPED_TRACE(name);
        messages().clear();
        EXPECT_EQ(nullptr, append(&b_));
        // Each refused append gives exactly one report, because the list is cleared before every
        // call.
        EXPECT_EQ(std::vector<std::string>{"trying to append to finished buffer"}, messages());
    }
    // With no memory left, finish has no document to return.
    EXPECT_EQ(nullptr, vorn_bson_buffer_finish(&b_));
}

// One element encoding: a label for the trace, the append to run, and the bytes it must produce
// after the length field.
struct ElementCase {
    const char *name;
    std::function<vorn_bson_buffer *(vorn_bson_buffer *)> append;
    std::string expected;
};

TEST_F(Writer, ElementsHaveTheExactBytes) {
    static vorn_bson_oid_t oid = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    static vorn_bson empty;
    vorn_bson_empty(&empty);
    // Each expected string is the type byte, the key and its NUL, then the value in little-endian
    // order. A string length counts its NUL ("abc" is 4), time_t 1 becomes 1000 ms (e8 03), and
    // date -2 is all ff bytes after fe.
    const ElementCase cases[] = {
        {"string", [](auto b) { return vorn_bson_append_string(b, "k", "abc"); }, "\x02k\0\x04\0\0\0abc\0"s},
        {"bool 7 is 1", [](auto b) { return vorn_bson_append_bool(b, "k", 7); }, "\x08k\0\x01"s},
        {"bool 0", [](auto b) { return vorn_bson_append_bool(b, "k", 0); }, "\x08k\0\0"s},
        {"time_t 1 is 1000 ms", [](auto b) { return vorn_bson_append_time_t(b, "k", 1); },
         "\x09k\0\xe8\x03\0\0\0\0\0\0"s},
        {"date", [](auto b) { return vorn_bson_append_date(b, "k", -2); }, "\x09k\0\xfe\xff\xff\xff\xff\xff\xff\xff"s},
        {"double", [](auto b) { return vorn_bson_append_double(b, "k", 1.0); }, "\x01k\0\0\0\0\0\0\0\xf0\x3f"s},
        {"int", [](auto b) { return vorn_bson_append_int(b, "k", 0x01020304); }, "\x10k\0\x04\x03\x02\x01"s},
        {"long", [](auto b) { return vorn_bson_append_long(b, "k", 0x0102030405060708); },
         "\x12k\0\x08\x07\x06\x05\x04\x03\x02\x01"s},
        {"null", [](auto b) { return vorn_bson_append_null(b, "k"); }, "\x0ak\0"s},
        {"undefined", [](auto b) { return vorn_bson_append_undefined(b, "k"); }, "\x06k\0"s},
        {"binary", [](auto b) { return vorn_bson_append_binary(b, "k", 0x80, "x\0y", 3); },
         "\x05k\0\x03\0\0\0\x80x\0y"s},
        {"binary empty", [](auto b) { return vorn_bson_append_binary(b, "k", 0, nullptr, 0); }, "\x05k\0\0\0\0\0\0"s},
        {"oid", [](auto b) { return vorn_bson_append_oid(b, "k", &oid); },
         "\x07k\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"s},
        {"regex", [](auto b) { return vorn_bson_append_regex(b, "k", "a+", "im"); }, "\x0bk\0a+\0im\0"s},
        {"code", [](auto b) { return vorn_bson_append_code(b, "k", "f"); }, "\x0dk\0\x02\0\0\0f\0"s},
        {"symbol", [](auto b) { return vorn_bson_append_symbol(b, "k", ""); }, "\x0ek\0\x01\0\0\0\0"s},
        {"embedded document", [](auto b) { return vorn_bson_append_bson(b, "k", &empty); }, "\x03k\0\x05\0\0\0\0"s},
        // total = code length 1 + scope 5 + 9
        {"code with scope", [](auto b) { return vorn_bson_append_code_w_scope(b, "k", "f", &empty); },
         "\x0fk\0\x0f\0\0\0\x02\0\0\0f\0\x05\0\0\0\0"s},
        {"estart", [](auto b) { return vorn_bson_append_estart(b, 0x10, "key", 4); }, "\x10key\0"s},
        {"empty key", [](auto b) { return vorn_bson_append_null(b, ""); }, "\x0a\0"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewinding cur makes every case write at the start of the body and overwrite the previous
        // case, so body() holds only this element.
        b_.cur = b_.start + 4;
        ASSERT_EQ(&b_, c.append(&b_));
        EXPECT_EQ(c.expected, body());
    }
}

TEST_F(Writer, NestedLengthsCoverTheirOwnBytes) {
    // The array element is written as type 0x04, key "a", then a length field that finish_object
    // fills in later.
    vorn_bson_append_start_array(&b_, "a");
    vorn_bson_append_int(&b_, "0", 1);
    vorn_bson_append_start_object(&b_, "1");
    vorn_bson_append_bool(&b_, "x", 1);
    ASSERT_EQ(&b_, vorn_bson_append_finish_object(&b_));
    // This second close ends the array, not the inner object, bringing the depth back to 0.
    ASSERT_EQ(&b_, vorn_bson_append_finish_object(&b_));
    vorn_bson_append_null(&b_, "z");
    EXPECT_EQ(0, b_.stack_pos);
    const char *data = vorn_bson_buffer_finish(&b_);
    const std::string inner = "\x09\0\0\0\x08x\0\x01\0"s;                                   // 9 bytes
    // 24 = 4 length + 7 for the int element + 3 for the header of element "1" + 9 for the inner
    // object + 1 end byte.
    const std::string array = "\x18\0\0\0\x10\x30\0\x01\0\0\0\x03\x31\0"s + inner + "\0"s;  // 24 bytes
    const std::string doc =
        "\x04"
        "a\0"s +
        array + "\x0az\0"s;
    // doc is 3 + 24 + 3 = 30 bytes, so the total 4 + 30 + 1 = 35 fits in the first length byte and
    // the other three are zero.
    EXPECT_EQ(std::string(1, static_cast<char>(4 + doc.size() + 1)) + "\0\0\0"s + doc + "\0"s, doc_bytes(data));
}

TEST_F(Writer, GrowsByHalfAgainPlusTheRequestKeepingTheContents) {
    // 4 + (1 + 2 + 4 + 1 + 988) = 1000 bytes used.
    std::string payload(988, 'p');
    vorn_bson_append_binary(&b_, "k", 0, payload.data(), 988);
    ASSERT_EQ(1000, b_.cur - b_.start);
    std::string before = body();
    // 1000 used + 24 requested equals the 1024 capacity exactly.
    ASSERT_EQ(&b_, vorn_bson_ensure_space(&b_, 24));
    EXPECT_EQ(1024, b_.capacity) << "exactly full needs no growth";
    ASSERT_EQ(&b_, vorn_bson_ensure_space(&b_, 100));
    // (1024 + 100) × 3 / 2 = 1686, so growth scales the old capacity plus the request.
    EXPECT_EQ(1686, b_.capacity);
    EXPECT_EQ(1000, b_.cur - b_.start);
    EXPECT_EQ(before, body());
    EXPECT_TRUE(messages().empty());
}

TEST_F(Writer, AFailedGrowthIsReportedAndKeepsTheOldMemory) {
    vorn_bson_append_int(&b_, "a", 7);
    char *start = b_.start;
    char *cur = b_.cur;
    // 1.5 times this exceeds what a 32-bit capacity can describe.
    EXPECT_EQ(nullptr, vorn_bson_ensure_space(&b_, 1500000000));
    // The append needs the same growth, so it fails the same way and adds a second identical
    // report.
    EXPECT_EQ(nullptr, vorn_bson_append_binary(&b_, "big", 0, start, 1500000000));
    EXPECT_EQ((std::vector<std::string>{"realloc() failed", "realloc() failed"}), messages());
    EXPECT_EQ(start, b_.start);
    EXPECT_EQ(cur, b_.cur);
    EXPECT_EQ(1024, b_.capacity);
    // After the failures the old memory is still in use and the next append lands right after "a".
    ASSERT_EQ(&b_, vorn_bson_append_int(&b_, "b", 8));
    EXPECT_EQ("\x10\x61\0\x07\0\0\0\x10\x62\0\x08\0\0\0"s, body());
}

// Keys 0 to 4999 give elements of 7, 8, 9 and 10 bytes, 48890 in all, so the buffer has to grow
// several times past 1024.
TEST_F(Writer, ManyElementsSurviveRepeatedGrowth) {
    // Twelve bytes hold any decimal int with its sign and NUL.
    char key[12];
    for (int i = 0; i < 5000; ++i) {
        vorn_bson_numstr(key, i);
        ASSERT_EQ(&b_, vorn_bson_append_int(&b_, key, i));
    }
    const char *data = vorn_bson_buffer_finish(&b_);
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, data);
    int expected = 0;
    // The loop stops at the first result that is not positive, which is where the document ends.
    while (vorn_bson_iterator_next(&it) > 0) {
        vorn_bson_numstr(key, expected);
        ASSERT_STREQ(key, vorn_bson_iterator_key(&it));
        ASSERT_EQ(expected, vorn_bson_iterator_int(&it));
        ++expected;
    }
    EXPECT_EQ(5000, expected);
}

TEST_F(Writer, NestingStopsAtTheDepthLimitAndUnbalancedClosesFail) {
    // With nothing open, there is nothing to close.
    EXPECT_EQ(nullptr, vorn_bson_append_finish_object(&b_));
    // 32 open levels is the most the writer accepts.
    for (int depth = 0; depth < 32; ++depth) ASSERT_EQ(&b_, vorn_bson_append_start_object(&b_, "o"));
    char *cur = b_.cur;
    // The 33rd level is refused for objects and arrays alike, without writing any bytes.
    EXPECT_EQ(nullptr, vorn_bson_append_start_object(&b_, "o"));
    EXPECT_EQ(nullptr, vorn_bson_append_start_array(&b_, "a"));
    EXPECT_EQ(cur, b_.cur);
    EXPECT_EQ(32, b_.stack_pos);
    for (int depth = 0; depth < 32; ++depth) ASSERT_EQ(&b_, vorn_bson_append_finish_object(&b_));
    cur = b_.cur;
    // The 33rd close is refused just like the first one at depth 0.
    EXPECT_EQ(nullptr, vorn_bson_append_finish_object(&b_));
    EXPECT_EQ(cur, b_.cur);
    // 4 + 32 × 8 + 1 = 261 bytes.
    const char *data = vorn_bson_buffer_finish(&b_);
    // Each level: type, "o", NUL, length field, end byte.
    EXPECT_EQ(4 + 32 * 8 + 1, vorn_bson_size_from_buffer(data));
}

TEST_F(Writer, FromBufferHandsTheMemoryToTheView) {
    vorn_bson_append_string(&b_, "s", "x");
    char *start = b_.start;
    vorn_bson doc;
    ASSERT_EQ(&doc, vorn_bson_from_buffer(&doc, &b_));
    EXPECT_EQ(start, doc.data);
    EXPECT_EQ(1, doc.owned);
    // 14 = 4 length + 1 type + "s\0" + 4 string length + "x\0" + 1 end byte.
    EXPECT_EQ(14, vorn_bson_size(&doc));
    // The buffer no longer points at the memory: destroying it by mistake is harmless.
    EXPECT_EQ(nullptr, b_.start);
    vorn_bson_buffer_destroy(&b_);
    // The view owned the memory, so destroying it releases the memory and clears both data and
    // owned.
    vorn_bson_destroy(&doc);
    EXPECT_EQ(nullptr, doc.data);
    EXPECT_EQ(0, doc.owned);
}

TEST_F(Writer, AppendElementCopiesWithTheOldOrANewName) {
    vorn_bson_buffer src;
    vorn_bson_buffer_init(&src);
    vorn_bson_append_string(&src, "name", "value");
    vorn_bson_append_start_array(&src, "list");
    vorn_bson_append_long(&src, "0", 9);
    vorn_bson_append_finish_object(&src);
    vorn_bson_append_regex(&src, "re", "^a", "x");
    const char *data = vorn_bson_buffer_finish(&src);

    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, data);
    while (vorn_bson_iterator_next(&it) > 0) ASSERT_EQ(&b_, vorn_bson_append_element(&b_, nullptr, &it));
    EXPECT_EQ(doc_bytes(data), doc_bytes(vorn_bson_buffer_finish(&b_)));

    vorn_bson_buffer renamed;
    vorn_bson_buffer_init(&renamed);
    vorn_bson_iterator_init(&it, data);
    vorn_bson_iterator_next(&it);
    // The second step leaves the iterator on the "list" array.
    vorn_bson_iterator_next(&it);
    // Only the key changes; the array's type and bytes are copied as they are.
    ASSERT_EQ(&renamed, vorn_bson_append_element(&renamed, "L", &it));
    vorn_bson_iterator_next(&it);
    // The third step reaches "re" and the fourth reaches the end of the document.
    vorn_bson_iterator_next(&it);
    EXPECT_EQ(nullptr, vorn_bson_append_element(&renamed, "end", &it)) << "the end marker is no element";
    // The array length 0x10 = 16 is 4 length + 11 for the long element + 1 end byte.
    EXPECT_EQ("\x04L\0\x10\0\0\0\x12\x30\0\x09\0\0\0\0\0\0\0\0"s,
              bytes(renamed.start + 4, static_cast<size_t>(renamed.cur - renamed.start - 4)));
    // Both local buffers are destroyed here because the fixture only cleans up b_.
    vorn_bson_buffer_destroy(&renamed);
    vorn_bson_buffer_destroy(&src);
}

TEST_F(Writer, RawWritersFillSecuredRoom) {
    // The raw writers below put down 1 + 2 + 4 + 8 = 15 bytes, all inside the 16 secured here.
    ASSERT_EQ(&b_, vorn_bson_ensure_space(&b_, 16));
    int32_t four = 4;
    int64_t eight = 8;
    vorn_bson_append_byte(&b_, 'x');
    vorn_bson_append(&b_, "ab", 2);
    // The value 4 is written as 04 00 00 00, least significant byte first.
    vorn_bson_append32(&b_, &four);
    vorn_bson_append64(&b_, &eight);
    EXPECT_EQ("xab\x04\0\0\0\x08\0\0\0\0\0\0\0"s, body());
}

TEST_F(Writer, MallocFailureIsReported) {
    // Under AddressSanitizer this null depends on the allocator option set at the top of the file.
    EXPECT_EQ(nullptr, vorn_bson_malloc(SIZE_MAX));
    EXPECT_EQ(std::vector<std::string>{"malloc() failed"}, messages());
}

// Finished documents given back from another thread start the next buffers;
// memory of another size is released. Threads giving back and taking at once
// never share a buffer: each fills its own with its mark and finds it intact.
TEST(Recycling, DocumentsComeBackForTheNextBuffers) {
    vorn_bson_buffer a;
    ASSERT_NE(nullptr, vorn_bson_buffer_init(&a));
    // An empty buffer finishes as a 5-byte document inside the 1024-byte block.
    char *document = vorn_bson_buffer_finish(&a);
    vorn_bson_recycle(document);
    vorn_bson_recycle(static_cast<char *>(std::malloc(16)));       // too small: freed
    vorn_bson_recycle(static_cast<char *>(std::malloc(1 << 20)));  // too large: freed
    // Recycling null is accepted.
    vorn_bson_recycle(nullptr);
    bool reused = false;
    std::vector<vorn_bson_buffer> taken(300);
    for (vorn_bson_buffer &b : taken) {
        ASSERT_NE(nullptr, vorn_bson_buffer_init(&b));
        // At least one of the 300 new buffers must start in the recycled document's memory.
        reused |= b.start == document;
        EXPECT_EQ(b.start + 4, b.cur);
        // A recycled block starts just like a fresh one: cur right after the length field and the
        // full initial capacity.
        EXPECT_EQ(initialBufferSize, b.capacity);
    }
    EXPECT_TRUE(reused);
    for (vorn_bson_buffer &b : taken) vorn_bson_recycle(vorn_bson_buffer_finish(&b));  // more than it keeps

    std::vector<std::thread> threads;
    // Four threads each run 2000 init, fill, finish and recycle rounds at the same time.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++) {
                vorn_bson_buffer b;
                ASSERT_NE(nullptr, vorn_bson_buffer_init(&b));
                // Each thread writes its own letter ('a' + t), 200 to 899 times, so two threads
                // sharing memory would show up as wrong bytes.
                std::string mark(200 + i % 700, static_cast<char>('a' + t));
                vorn_bson_append_string(&b, "m", mark.c_str());
                // Yielding lets other threads take and give back buffers while this one still
                // holds its block.
                std::this_thread::yield();
                const char *data = vorn_bson_buffer_finish(&b);
                // Offset 11 skips the length field, type, "m\0" and the string length, landing on
                // the first byte of the mark.
                ASSERT_EQ(0, std::memcmp(data + 4 + 1 + 2 + 4, mark.data(), mark.size()));
                // b.start is the same pointer finish returned, so the whole finished document goes
                // back.
                vorn_bson_recycle(b.start);
            }
        });
    for (std::thread &thread : threads) thread.join();
}

}  // namespace
