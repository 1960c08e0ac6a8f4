// Tests the logger's line format, its global threshold and per-callback levels, truncation, the
// level-change message, the name tables, the log-once macro, callback slots and redirection to a
// file. The fixture resets the logger, points it at a tmpfile and registers capture at the highest
// level. Each message admitted by vorn_maximum_log_level can then be checked both as a written
// line and as a Captured record. TearDown removes the callback and restores stderr before closing
// the tmpfile.
#define VORN_LOG_UNIT "debug_test"
#include "vorn/debug.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Captured {
    int module;
    int level;
    std::string unit;
    int line;
    std::string msg;
};

// Callback given to vorn_debug_log_add; user_data is the caller's vector of Captured, which must
// outlive the registration.
void capture(void *user_data, int module, int level, const char *unit, int line, const char *msg) {
    static_cast<std::vector<Captured> *>(user_data)->push_back({module, level, unit, line, msg});
}

// Each test starts from the logger's start-up state and writes to a temporary
// file so that the formatted lines can be read back.
class DebugLog : public ::testing::Test {
  protected:
    void SetUp() override {
        vorn_debug_log_init();
        // Tests raise or lower this global, so SetUp and TearDown both put it back to info.
        vorn_maximum_log_level = VORN_DEBUG_INFO;
        out_ = std::tmpfile();
        ASSERT_EQ(0, vorn_debug_log_to_stream(out_));
        ASSERT_EQ(0, vorn_debug_log_add(capture, &seen_, VORN_DEBUG_HIGH));
    }
    void TearDown() override {
        vorn_debug_log_remove(capture, &seen_);
        // The stream is switched back before the fclose, so the logger never holds the closed
        // FILE.
        vorn_debug_log_to_stream(stderr);
        std::fclose(out_);
        vorn_maximum_log_level = VORN_DEBUG_INFO;
    }
    // Flushes and rewinds, so every line written so far is read from the start, each without its
    // newline.
    std::vector<std::string> lines() {
        std::fflush(out_);
        std::rewind(out_);
        std::vector<std::string> result;
        char buf[4096];
        while (std::fgets(buf, sizeof(buf), out_)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            result.push_back(line);
        }
        return result;
    }
    FILE *out_ = nullptr;
    std::vector<Captured> seen_;
};

TEST_F(DebugLog, LineFormat) {
    // The threshold must admit high, or the message would be dropped before formatting.
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "vorn", 196, "Initialized metadata @%p", (void *)0x7f00);
    auto written = lines();
    ASSERT_EQ(1u, written.size());
    std::ostringstream tail;
    // Expected tail: message, [unit:line], then [Corvatide-module-level p#pid followed by a dot;
    // the number after the dot is checked only by the regex below.
    tail << " Initialized metadata @0x7f00 [vorn:196] [Corvatide-lib-high p#" << getpid() << ".";
    EXPECT_NE(std::string::npos, written[0].find(tail.str())) << written[0];
    // The leading bracket is a ctime-style timestamp (day and month names, space-padded day, time,
    // four-digit year), and the line must end with p#digits.digits].
    EXPECT_TRUE(
        std::regex_match(written[0], std::regex(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] .*p#\d+\.\d+\])")))
        << written[0];
}

TEST_F(DebugLog, ThresholdFiltersStreamAndCallbacks) {
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_LOW, "vorn", 1, "hidden");
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_INFO, "vorn", 2, "shown");
    EXPECT_EQ(1u, lines().size());
    ASSERT_EQ(1u, seen_.size());
    EXPECT_EQ("shown", seen_[0].msg);
    // -1 lies below fatal (0), so even a fatal message reaches neither the stream nor the
    // callbacks.
    vorn_maximum_log_level = -1;
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_FATAL, "vorn", 3, "silenced");
    EXPECT_EQ(1u, seen_.size());
}

TEST_F(DebugLog, CallbackOwnLevelAndNullUnit) {
    std::vector<Captured> quiet;
    // This callback admits only error and worse, while the fixture's capture admits everything:
    // the warning reaches one vector and the error both.
    ASSERT_EQ(0, vorn_debug_log_add(capture, &quiet, VORN_DEBUG_ERROR));
    vorn_debug_logger(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING, nullptr, 7, "w");
    vorn_debug_logger(VORN_MODULE_SETTINGS, VORN_DEBUG_ERROR, nullptr, 8, "e");
    EXPECT_EQ(1u, quiet.size());
    ASSERT_EQ(2u, seen_.size());
    // A null unit becomes an empty string in the callback and in the written "[:7]".
    EXPECT_EQ("", seen_[0].unit);
    EXPECT_NE(std::string::npos, lines()[0].find(" w [:7] [Corvatide-settings-warn"));
    vorn_debug_log_remove(capture, &quiet);
}

TEST_F(DebugLog, LongMessagesAndLinesAreCut) {
    std::string big(3000, 'x');
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_INFO, "vorn", 1, "%s", big.c_str());
    ASSERT_EQ(1u, seen_.size());
    // A 3000-byte message reaches callbacks cut to 1000 bytes, and the written line, prefix
    // included, is also held to 1000.
    EXPECT_EQ(1000u, seen_[0].msg.size());
    EXPECT_EQ(1000u, lines()[0].size());
}

TEST_F(DebugLog, LevelChangeLine) {
    vorn_debug_log_level_set(-1, VORN_DEBUG_HIGH);
    ASSERT_EQ(1u, seen_.size());
    EXPECT_EQ("Changing log detail level from 3 (info) to 6 (high)", seen_[0].msg);
    EXPECT_EQ(VORN_MODULE_UNDEF, seen_[0].module);
    EXPECT_EQ("vorn_debug", seen_[0].unit);
    vorn_debug_log_level_set(-1, VORN_DEBUG_HIGH);     // same level: silent
    vorn_debug_log_level_set(-1, VORN_DEBUG_WARNING);  // info no longer admitted
    EXPECT_EQ(1u, seen_.size());
    // A change made with -1 shows in the global getter and in the level seen by a single module,
    // here PHP.
    EXPECT_EQ(VORN_DEBUG_WARNING, vorn_debug_log_level_get());
    EXPECT_EQ(VORN_DEBUG_WARNING, vorn_module_log_level(VORN_MODULE_PHP));
}

TEST(DebugNames, TablesAndOutOfRange) {
    EXPECT_STREQ("fatal", vorn_debug_log_level_name(0));
    EXPECT_STREQ("high", vorn_debug_log_level_name(6));
    // Out-of-range levels print as their number, and out-of-range modules print with a MOD#
    // prefix.
    EXPECT_STREQ("9", vorn_debug_log_level_name(9));
    EXPECT_STREQ("-1", vorn_debug_log_level_name(-1));
    EXPECT_STREQ("UDP_reporter", vorn_debug_module_name(4));
    EXPECT_STREQ("PHP", vorn_debug_module_name(8));
    EXPECT_STREQ("MOD#12", vorn_debug_module_name(12));
}

void log_once_warn() {
    VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING, "repeatable");
}

TEST_F(DebugLog, OnceThenQuietCountsPasses) {
    // Threshold 3: only the first pass (warn) gets through; the counter still advances.
    log_once_warn();
    log_once_warn();
    EXPECT_EQ(1u, seen_.size());
    // With the threshold raised, the third pass gets through at medium: only the first pass of a
    // call site is a warning.
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    log_once_warn();
    ASSERT_EQ(2u, seen_.size());
    EXPECT_EQ(VORN_DEBUG_WARNING, seen_[0].level);
    EXPECT_EQ(VORN_DEBUG_MEDIUM, seen_[1].level);
}

// A call site of its own, so its once-counter does not depend on whether the other test ran first.
void log_once_warn_fresh() {
    VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING, "fresh");
}

TEST_F(DebugLog, OnceThenQuietAtHighThreshold) {
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    for (int i = 0; i < 3; i++) log_once_warn_fresh();
    auto written = lines();
    ASSERT_EQ(3u, written.size());
    EXPECT_NE(std::string::npos, written[0].find("Corvatide-lib-warn"));
    EXPECT_NE(std::string::npos, written[1].find("Corvatide-lib-medium"));
    EXPECT_NE(std::string::npos, written[2].find("Corvatide-lib-medium"));
}

// Does nothing; it only fills the remaining slots with pairs other than capture.
void other_callback(void *, int, int, const char *, int, const char *) {}

TEST_F(DebugLog, CallbackSlots) {
    // A null callback is rejected with -1.
    EXPECT_EQ(-1, vorn_debug_log_add(nullptr, nullptr, 3));
    // Returns 1 and takes no new slot; with the fixture's pair that leaves two free slots, which
    // the next two adds fill.
    EXPECT_EQ(1, vorn_debug_log_add(capture, &seen_, VORN_DEBUG_INFO));  // same pair: level replaced
    int a, b, c;
    EXPECT_EQ(0, vorn_debug_log_add(other_callback, &a, 3));
    EXPECT_EQ(0, vorn_debug_log_add(other_callback, &b, 3));
    EXPECT_EQ(-1, vorn_debug_log_add(other_callback, &c, 3));  // all three slots taken
    EXPECT_EQ(0, vorn_debug_log_remove(other_callback, &a));
    EXPECT_EQ(-1, vorn_debug_log_remove(other_callback, &a));
    EXPECT_EQ(0, vorn_debug_log_remove(other_callback, &b));
}

TEST_F(DebugLog, LogFileRedirection) {
    // mkstemp is used only for a unique name; the file is closed at once and the logger opens it
    // itself.
    char path[] = "/tmp/vorn_debug_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    EXPECT_EQ(0, vorn_debug_log_to_file(""));  // caller's stream: empty path changes nothing
    EXPECT_EQ(out_, vorn_debug_log_stream);

    ASSERT_EQ(0, vorn_debug_log_to_file(path));
    EXPECT_STREQ(path, vorn_debug_log_pathname);
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_INFO, "vorn", 1, "to file");
    EXPECT_EQ(0, vorn_debug_log_to_file(path));  // same file: nothing done

    EXPECT_EQ(0, vorn_debug_log_to_file(""));  // own file closed, no stream left
    EXPECT_EQ(nullptr, vorn_debug_log_stream);
    vorn_debug_logger(VORN_MODULE_LIB, VORN_DEBUG_INFO, "vorn", 2, "callbacks only");
    EXPECT_EQ("callbacks only", seen_.back().msg);

    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, content.find("to file [vorn:1]"));
    EXPECT_EQ(std::string::npos, content.find("callbacks only"));

    EXPECT_NE(0, vorn_debug_log_to_file("/nonexistent-dir/x.log"));
    unlink(path);
    // Puts the fixture's tmpfile back, so TearDown sees the same state as in the other tests.
    vorn_debug_log_to_stream(out_);
}

}  // namespace
