#include "vorn/sql_sanitizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr int kMysql = VORN_SQL_DOUBLE_QUOTED_STRINGS;
constexpr int kAnsi = 0;

// Runs the sanitizer on an exact-size heap copy (length + 1 bytes, so the
// address sanitizer sees any write past the terminator) and checks the
// contract every call must keep.
std::string sanitize(const std::string &input, int flags) {
    std::unique_ptr<char[]> buf(new char[input.size() + 1]);
    input.copy(buf.get(), input.size());
    buf[input.size()] = 'Z';
    const size_t n = vorn_sanitize_sql(buf.get(), input.size(), flags);
    EXPECT_LE(n, input.size()) << input;
    if (n > input.size()) return {};
    EXPECT_EQ('\0', buf[n]) << input;
    return std::string(buf.get(), n);
}

struct Case {
    std::string input;
    std::string mysql;  // double quotes delimit strings
    std::string ansi;   // double quotes delimit identifiers
};

void expectAll(const Case *cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(c.mysql, sanitize(c.input, kMysql)) << "MySQL style: " << c.input;
        EXPECT_EQ(c.ansi, sanitize(c.input, kAnsi)) << "ANSI style: " << c.input;
    }
}

TEST(SqlSanitizer, ValuesBecomePlaceholdersAndTheRestIsKept) {
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = 'x' AND b = 42", "SELECT * FROM t WHERE a = '?' AND b = 0",
         "SELECT * FROM t WHERE a = '?' AND b = 0"},
        {"WHERE n = \"abc\"", "WHERE n = \"?\"", "WHERE n = \"abc\""},
        {"WHERE s = 'it''s'", "WHERE s = '?'", "WHERE s = '?'"},
        {"WHERE s = ''", "WHERE s = ''", "WHERE s = ''"},
        {"WHERE s = '' AND x", "WHERE s = '' AND x", "WHERE s = '' AND x"},
        {"WHERE s = 'a\\'b'", "WHERE s = '?'", "WHERE s = '?'"},
        {"col1 = 7", "col1 = 0", "col1 = 0"},
        {"WHERE s = 'abc", "WHERE s = '?", "WHERE s = '?"},
        // Numbers: a run of digits is one "0"; "." and "-" are operators.
        {"x = 1.5", "x = 0.0", "x = 0.0"},
        {"x = -12", "x = -0", "x = -0"},
        {"LIMIT 10, 20", "LIMIT 0, 0", "LIMIT 0, 0"},
        {"a1 = b22 + $3", "a1 = b22 + $0", "a1 = b22 + $0"},
        // Prefixed strings are strings.
        {"N'name' X'0F' _utf8'x'", "N'?' X'?' _utf8'?'", "N'?' X'?' _utf8'?'"},
        // Quoted identifiers are copied with their content.
        {"SELECT `it's 42` FROM t", "SELECT `it's 42` FROM t", "SELECT `it's 42` FROM t"},
        {"`a\\`b` = 'c'", "`a\\`b` = '?'", "`a\\`b` = '?'"},
        {"\"t 1\".\"c\" = 5", "\"?\".\"?\" = 0", "\"t 1\".\"c\" = 0"},
        {"abc\"def\"", "abc\"?\"", "abc\"def\""},
        // Quote doubling and escapes inside strings.
        {"''''", "'?'", "'?'"},
        {"'''' x", "'?' x", "'?' x"},
        {"\"it\"\"s\" 'a' 'b'", "\"?\" '?' '?'", "\"it\"\"s\" '?' '?'"},
        {"'\\\\' 9", "'?' 0", "'?' 0"},
        {"'a\\", "'?", "'?"},
        // A string left open ends as its quote and "?"; a lone quote at the end
        // has no room for the "?".
        {"s = 'a''", "s = '?", "s = '?"},
        {"s = '", "s = '", "s = '"},
        {"s = '''", "s = '?", "s = '?"},
        // Whitespace of every kind ends a word.
        {"a\t=\n'x'\r\f\v1", "a\t=\n'?'\r\f\v0", "a\t=\n'?'\r\f\v0"},
        // Outside a string a backslash hides the next byte from the machine.
        {"\\'x'", "\\'x'", "\\'x'"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

// Each of these leaked a value before the number state took whole literals
// and handed quotes to the copy state.
TEST(SqlSanitizer, NumbersGluedToLettersOrQuotesLeakNothing) {
    const Case cases[] = {
        {"WHERE k = 0xDEADBEEF", "WHERE k = 0", "WHERE k = 0"},
        {"WHERE k = 1e10", "WHERE k = 0", "WHERE k = 0"},
        {"WHERE k = 12abc", "WHERE k = 0", "WHERE k = 0"},
        {"n = 1_000_000 OR n = 0b1010", "n = 0 OR n = 0", "n = 0 OR n = 0"},
        {"n = 12\xC3\xA9"
         "34",
         "n = 0", "n = 0"},
        {"n = 1e-5", "n = 0-0", "n = 0-0"},
        {"n = 1.5e3", "n = 0.0", "n = 0.0"},
        {"WHERE k = 1'secret'", "WHERE k = 0'?'", "WHERE k = 0'?'"},
        {"WHERE k = 1'secret' AND 2", "WHERE k = 0'?' AND 0", "WHERE k = 0'?' AND 0"},
        {"WHERE k = 1\"secret\"", "WHERE k = 0\"?\"", "WHERE k = 0\"secret\""},
        // The closing quote of a quoted identifier glued to a number must not
        // open another one that copies the rest.
        {"1`x` AND s = 'secret'", "0`x` AND s = '?'", "0`x` AND s = '?'"},
        {"1\"x\" AND s = 'secret'", "0\"?\" AND s = '?'", "0\"x\" AND s = '?'"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

// A quote inside a comment opened a string that ran past the comment's end,
// so the next real string's content was copied as words. Such a string now
// also ends where the comment does; a comment without quotes is unchanged.
TEST(SqlSanitizer, QuotesInCommentsLeakNoLaterValue) {
    const Case cases[] = {
        {"/* it's */ WHERE s = 'secret'", "/* it'?*/ WHERE s = '?'", "/* it'?*/ WHERE s = '?'"},
        {"/* it'*/ 'secret'", "/* it'*/ '?'", "/* it'*/ '?'"},
        {"/* a'\\*/ 'secret'", "/* a'?*/ '?'", "/* a'?*/ '?'"},
        {"-- it's\nAND s = 'secret'", "-- it'?\nAND s = '?'", "-- it'?\nAND s = '?'"},
        // MySQL wants a space after "--"; PostgreSQL does not.
        {"1--'x\n'secret'", "0--'?'secret'", "0--'?\n'?'"},
        // "#" opens a comment in MySQL and is an operator in PostgreSQL.
        {"# it's\nAND s = 'secret'", "# it'?\nAND s = '?'", "# it'?'secret'"},
        {"/* \"x */ AND s = 'secret'", "/* \"?*/ AND s = '?'", "/* \"x */ AND s = '?'"},
        {"-- a `b\n'secret'", "-- a `b\n'?'", "-- a `b\n'?'"},
        // Outside a comment, or in a comment without quotes, nothing changes.
        {"/* 2 */ 'it''s' -- 3\n1", "/* 0 */ '?' -- 0\n0", "/* 0 */ '?' -- 0\n0"},
        {"'a*/b' /*/ it's */ 'secret'", "'?' /*/ it'?*/ '?'", "'?' /*/ it'?*/ '?'"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

// PostgreSQL's dollar-quoted strings were copied as words. MySQL has none:
// there "$" is part of a name.
TEST(SqlSanitizer, DollarQuotedStringsLeakNothing) {
    const Case cases[] = {
        {"SELECT $$hunter2$$, 1", "SELECT $$hunter2$$, 0", "SELECT $$?$$, 0"},
        {"$fn$ it's $x$ 'q' $fn$ AND a = 'b'", "$fn$ it'?'q'?'b'", "$fn$?$fn$ AND a = '?'"},
        {"$a$x$ay$$a$ $a$$a$", "$a$x$ay$$a$ $a$$a$", "$a$?$a$ $a$$a$"},
        {"$$secret", "$$secret", "$$?"},
        // Positional parameters and names holding "$" open nothing.
        {"$1 = a$b$c AND $_$1$_$", "$0 = a$b$c AND $_$0$_$", "$0 = a$b$c AND $_$?$_$"},
        {"a$$b$$ = $$$$", "a$$b$$ = $$$$", "a$$b$$ = $$$$"},
        {"-- $$\n'secret'", "-- $$\n'?'", "-- $$\n'?'"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(SqlSanitizer, EmptyTextGetsOnlyTheTerminator) {
    char buf[1] = {'x'};
    EXPECT_EQ(0u, vorn_sanitize_sql(buf, 0, kMysql));
    EXPECT_EQ('\0', buf[0]);
}

TEST(SqlSanitizer, BinaryBytesAndNulsArePlainBytes) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"a\0b = '\0x\xFF' 9"s, "a\0b = '?' 0"s, "a\0b = '?' 0"s},
        {"`\0\x80`\x01 7\0"s, "`\0\x80`\x01 0\0"s, "`\0\x80`\x01 0\0"s},
        {"\xE9t\xE9 = '\xE9t\xE9'"s, "\xE9t\xE9 = '?'"s, "\xE9t\xE9 = '?'"s},
        {"'\0"s, "'?"s, "'?"s},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(SqlSanitizer, LongInputs) {
    const std::string row = "(1, 'secret value', \"dq\", 3.25, `col 9`), ";
    const std::string mysql_row = "(0, '?', \"?\", 0.0, `col 9`), ";
    const std::string ansi_row = "(0, '?', \"dq\", 0.0, `col 9`), ";
    std::string input = "INSERT INTO t VALUES ", mysql = input, ansi = input;
    for (int i = 0; i < 50000; i++) {
        input += row;
        mysql += mysql_row;
        ansi += ansi_row;
    }
    EXPECT_EQ(mysql, sanitize(input, kMysql));
    EXPECT_EQ(ansi, sanitize(input, kAnsi));

    const std::string blob = "x = '" + std::string(1 << 20, 'v') + "' AND y = " + std::string(1 << 20, '7');
    EXPECT_EQ("x = '?' AND y = 0", sanitize(blob, kMysql));
}

// Every short text over the bytes the machine cares about: the result fits
// the buffer, ends in a NUL, and sanitizing it again changes nothing (a
// string in the result is empty or "?", a number is a single "0").
TEST(SqlSanitizer, ShortTextsStayInTheirBufferAndAreAFixedPointAfterOnePass) {
    const char alphabet[] = {'\'', '"', '`', '\\', 'a', '1', ' ', '.', '\0'};
    const size_t letters = sizeof(alphabet);
    for (size_t length = 0; length <= 5; length++) {
        size_t combinations = 1;
        for (size_t i = 0; i < length; i++) combinations *= letters;
        for (size_t n = 0; n < combinations; n++) {
            std::string input;
            for (size_t i = 0, rest = n; i < length; i++, rest /= letters) input += alphabet[rest % letters];
            for (int flags : {kMysql, kAnsi}) {
                const std::string once = sanitize(input, flags);
                ASSERT_EQ(once, sanitize(once, flags)) << "flags " << flags << ": " << input;
            }
        }
    }
}

TEST(SqlSanitizer, TracePrintsEachStateChangeExceptOnTheLastByte) {
    struct TraceCase {
        const char *input;
        const char *output;
        const char *trace;
    };
    const TraceCase cases[] = {
        // The re-dispatched bytes ("=" and the space) are reported one
        // position before their own; the last byte ("1") starts a number
        // without a line.
        {"a='x' 1", "a='?' 0",
         "vorn_sanitize_sql: New state=identifier(10) on char@0='a'\n"
         "vorn_sanitize_sql: New state=copy(0) on char@0='='\n"
         "vorn_sanitize_sql: New state=string/start(2) on char@2='''\n"
         "vorn_sanitize_sql: New state=string/body(3) on char@3='x'\n"
         "vorn_sanitize_sql: New state=string/end_body(6) on char@4='''\n"
         "vorn_sanitize_sql: New state=copy(0) on char@4=' '\n"},
        // Handing the last byte to another state is not its end: that line
        // is printed, the one after consuming it is not.
        {"ab,", "ab,",
         "vorn_sanitize_sql: New state=identifier(10) on char@0='a'\n"
         "vorn_sanitize_sql: New state=copy(0) on char@1=','\n"},
        {"7", "0", ""},
    };
    for (const TraceCase &c : cases) {
        testing::internal::CaptureStdout();
        const std::string out = sanitize(c.input, kMysql | VORN_SQL_TRACE_STATES);
        EXPECT_EQ(c.trace, testing::internal::GetCapturedStdout()) << c.input;
        EXPECT_EQ(c.output, out);
    }

    testing::internal::CaptureStdout();
    sanitize("a='x' 1", kMysql);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
