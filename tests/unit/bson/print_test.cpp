/*
 * Tests the text that vorn_bson_print writes. Each element is shown as a tab indent, key, numeric
 * type and value; nested documents go one tab deeper and are followed by an empty line. Types with
 * no printer are reported on stderr, and printing of a level stops at an unknown type.
 */
#include "bson_test_support.h"

using bson_test::messages;

namespace {

using namespace std::string_literals;

class Print : public bson_test::WithHandler {};

TEST_F(Print, EveryTypeOnItsOwnLineNestedOneTabDeeper) {
    vorn_bson_buffer b;
    vorn_bson_buffer_init(&b);
    vorn_bson_oid_t oid;
    vorn_bson_oid_from_string(&oid, "0123456789ABCDEF01234567");
    vorn_bson_append_double(&b, "d", 1.5);
    vorn_bson_append_string(&b, "s", "text");
    vorn_bson_append_start_object(&b, "o");
    vorn_bson_append_int(&b, "i", -3);
    vorn_bson_append_start_array(&b, "a");
    vorn_bson_append_long(&b, "0", 1LL << 40);
    vorn_bson_append_finish_object(&b);
    vorn_bson_append_finish_object(&b);
    vorn_bson_append_binary(&b, "bin", 0, "a\x01~\x7f\x80z", 6);
    vorn_bson_append_oid(&b, "oid", &oid);
    vorn_bson_append_bool(&b, "t", 1);
    vorn_bson_append_bool(&b, "f", 0);
    vorn_bson_append_null(&b, "n");
    // Dates have no printer: the line keeps an empty value, and stderr gets "can't print type :
    // 9".
    vorn_bson_append_date(&b, "date", 5);
    vorn_bson doc;
    vorn_bson_from_buffer(&doc, &b);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vorn_bson_print(&doc);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        "\td : 1 \t 1.500000\n"
        "\ts : 2 \t text\n"
        "\to : 3 \t \n"
        "\t\ti : 16 \t -3\n"
        "\t\ta : 4 \t \n"
        "\t\t\t0 : 18 \t 1099511627776\n"
        "\n"
        "\n"
        "\tbin : 5 \t a?~??z\n"
        "\toid : 7 \t 0123456789abcdef01234567\n"
        "\tt : 8 \t true\n"
        "\tf : 8 \t false\n"
        "\tn : 10 \t null\n"
        "\tdate : 9 \t \n",
        out);
    EXPECT_EQ("can't print type : 9\n", err);
    vorn_bson_destroy(&doc);
}

TEST_F(Print, StopsAtAnUnknownType) {
    // The inner document holds an int 'a' = 1, then an element 'b' of the unknown type 0x13, then
    // an int 'c' that is never reached.
    std::string raw = "\0\0\0\0\x10\x61\0\x01\0\0\0\x13\x62\0\x10\x63\0\x02\0\0\0\0"s;
    // Each size prefix fits in its first byte because both documents are under 256 bytes; the
    // other three bytes stay 0.
    raw[0] = static_cast<char>(raw.size());
    std::string nested = "\0\0\0\0\x03o\0"s + raw + "\0"s;
    nested[0] = static_cast<char>(nested.size());
    vorn_bson doc;
    // Not owned: the string keeps the bytes, so no destroy is needed.
    vorn_bson_init(&doc, nested.data(), 0);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vorn_bson_print(&doc);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The unknown element is shown once; moving past it fails and ends that level.
    EXPECT_EQ("\to : 3 \t \n\t\ta : 16 \t 1\n\t\tb : 19 \t \n\n", out);
    EXPECT_EQ("can't print type : 19\n", err);
    EXPECT_EQ(std::vector<std::string>{"unknown type: 19"}, messages());
}

}  // namespace
