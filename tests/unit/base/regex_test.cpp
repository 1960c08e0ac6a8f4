// Tests the regex wrapper. Patterns must match the whole text, and Perl syntax is accepted.
// Invalid patterns give null and are logged through the debug logger, once at error and then at
// medium. Null arguments and a match that exceeds the library's limits return 0 instead of
// throwing. The capture callback is registered only around the calls under test.
#define VORN_LOG_UNIT "regex_test"
#include "vorn/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/debug.h"

namespace {

struct Logged {
    int module;
    int level;
    std::string unit;
    std::string msg;
};

// Records each message without its line number; user_data is a vector of Logged.
void capture(void *user_data, int module, int level, const char *unit, int, const char *msg) {
    static_cast<std::vector<Logged> *>(user_data)->push_back({module, level, unit, msg});
}

TEST(Regex, WholeTextMatching) {
    struct Case {
        const char *pattern;
        const char *text;
        int match;
    };
    const Case cases[] = {
        {"b", "abc", 0},  // a partial match is no match
        {"a.c", "abc", 1},
        {"abc", "abc", 1},
        {".*", "", 1},
        {"\\d+", "123", 1},
        {"\\d+", "12a", 0},
        {"(?i)ABC", "abc", 1},  // Perl syntax
        {"/index\\.php(/.*)?", "/index.php/users", 1},
    };
    for (const auto &c : cases) {
        vorn_regex_expression_t *e = vorn_regex_new_expression(c.pattern);
        ASSERT_NE(nullptr, e) << c.pattern;
        EXPECT_EQ(c.match, vorn_regex_match(c.text, e)) << c.pattern << " vs " << c.text;
        vorn_regex_delete_expression(e);
    }
}

TEST(Regex, InvalidPatternLogsTheLibrarysErrorOnceThenMedium) {
    std::vector<Logged> seen;
    int saved = vorn_maximum_log_level;
    // A high threshold keeps the second, medium-level report from being filtered out.
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    ASSERT_EQ(0, vorn_debug_log_add(capture, &seen, VORN_DEBUG_HIGH));

    EXPECT_EQ(nullptr, vorn_regex_new_expression("a(b"));
    // The camelCase entry point counts toward the same sequence: this second invalid pattern is
    // reported at medium.
    EXPECT_EQ(nullptr, regexNewExpression("[z-a]"));

    // Removed before the asserts, since a failing ASSERT returns early and would leave a callback
    // pointing at the local vector.
    vorn_debug_log_remove(capture, &seen);
    vorn_maximum_log_level = saved;
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(VORN_MODULE_LIB, seen[0].module);
    EXPECT_EQ(VORN_DEBUG_ERROR, seen[0].level);
    EXPECT_EQ(VORN_DEBUG_MEDIUM, seen[1].level);
    EXPECT_EQ("Regex", seen[0].unit);
    // Boost's own explanation, not a message of ours.
    EXPECT_NE(std::string::npos, seen[0].msg.find("parenthesis")) << seen[0].msg;
    EXPECT_NE(std::string::npos, seen[1].msg.find("range")) << seen[1].msg;
}

TEST(Regex, NullsAndRunawayMatchesNeverThrow) {
    vorn_regex_delete_expression(nullptr);
    regexDeleteExpression(nullptr);
    vorn_regex_expression_t *e = vorn_regex_new_expression("a");
    EXPECT_EQ(0, vorn_regex_match(nullptr, e));
    EXPECT_EQ(0, vorn_regex_match("a", nullptr));
    vorn_regex_delete_expression(e);

    // Catastrophic backtracking: Boost gives up with an exception, which
    // must come back as "no match".
    vorn_regex_expression_t *runaway = vorn_regex_new_expression("(\\w+\\s?)*$x");
    ASSERT_NE(nullptr, runaway);
    std::string text(5000, 'a');
    text += "!";
    EXPECT_EQ(0, vorn_regex_match(text.c_str(), runaway));
    vorn_regex_delete_expression(runaway);
}

}  // namespace
