/*
 * Tests the BSON error path. The handler setter returns the previous handler, and fatal calls
 * reach the handler only when their first argument is 0. With no handler, they print "error: " and
 * the message to stderr and exit. Death tests run in a forked child under the threadsafe style.
 */
#include "bson_test_support.h"

using bson_test::messages;

namespace {

// Death tests fork: run them in a clean child.
class BsonErrorDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// -5 as an exit status, truncated to one byte: 251.
constexpr int kExitStatus = static_cast<unsigned char>(-5);

TEST(BsonError, HandlerIsReplacedAndTheOldOneReturned) {
    vorn_bson_err_handler original = vorn_set_bson_err_handler(bson_test::record);
    EXPECT_EQ(bson_test::record, vorn_set_bson_err_handler(original));
    EXPECT_EQ(original, vorn_set_bson_err_handler(original));
}

TEST(BsonError, FatalMessagesGoToTheHandler) {
    vorn_bson_err_handler original = vorn_set_bson_err_handler(bson_test::record);
    messages().clear();
    // A nonzero first argument means no failure: nothing is sent, and that value is returned.
    EXPECT_EQ(1, vorn_bson_fatal_msg(1, "not sent"));
    EXPECT_EQ(1, vorn_bson_fatal(7));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(0, vorn_bson_fatal_msg(0, "sent"));
    EXPECT_EQ(0, vorn_bson_fatal(0));
    // vorn_bson_fatal has no text, so the handler receives an empty string.
    EXPECT_EQ((std::vector<std::string>{"sent", ""}), messages());
    vorn_set_bson_err_handler(original);
}

TEST_F(BsonErrorDeathTest, WithoutAHandlerTheProcessEnds) {
    vorn_bson_err_handler original = vorn_set_bson_err_handler(nullptr);
    EXPECT_EXIT(vorn_bson_fatal_msg(0, "boom"), ::testing::ExitedWithCode(kExitStatus), "^error: boom\n$");
    EXPECT_EXIT(vorn_bson_fatal(0), ::testing::ExitedWithCode(kExitStatus), "^error: \n$");
    EXPECT_EXIT(
        {
            vorn_bson_buffer b;
            vorn_bson_buffer_init(&b);
            vorn_bson_buffer_destroy(&b);
            vorn_bson_append_int(&b, "k", 1);
        },
        ::testing::ExitedWithCode(kExitStatus), "^error: trying to append to finished buffer\n$");
    vorn_set_bson_err_handler(original);
}

TEST_F(BsonErrorDeathTest, NullBufferOrKeyStopsAtAnAssertion) {
    // A null buffer or key stops at an assert and never reaches the handler.
    EXPECT_DEATH(vorn_bson_append_int(nullptr, "k", 1), "Assertion `b' failed");
    EXPECT_DEATH(
        {
            vorn_bson_buffer b;
            vorn_bson_buffer_init(&b);
            vorn_bson_append_int(&b, nullptr, 1);
        },
        "Assertion `key' failed");
}

}  // namespace
