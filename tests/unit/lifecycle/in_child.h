// The library's state is per process and vorn_init works once per process,
// so every test that initialises it runs its body in a forked child.
#ifndef CORVATIDE_TEST_IN_CHILD_H
#define CORVATIDE_TEST_IN_CHILD_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lifecycle/init_once_private.h"
#include "vorn/debug.h"
#include "vorn/options.h"

// Runs `body` in a child process and fails the calling test when the child
// fails a check, dies or exits with a non-zero status.
inline void in_child(const std::function<void()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// Current-layout options with every default, naming a reporter.
inline vorn_init_options_t options_for(const char *reporter, const char *collector = nullptr) {
    vorn_init_options_t options{};
    options.version = VORN_INIT_OPTIONS_VERSION;
    vorn_init_options_set_defaults(&options);
    options.reporter = reporter;
    options.collector = collector;
    return options;
}

// A fresh directory under /tmp, removed with everything in it at scope end.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/corvatide-test-XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "/nonexistent";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Collects the logger's messages (in the calling process) at every level
// instead of printing them. The one-time initialisation runs first: it
// resets the logger.
class LogCapture {
  public:
    LogCapture() {
        vorn_init_once_run();
        vorn_debug_log_to_stream(nullptr);
        vorn_debug_log_level_set(-1, VORN_DEBUG_HIGH);
        vorn_debug_log_add(&LogCapture::collect, this, VORN_DEBUG_HIGH);
    }
    ~LogCapture() { vorn_debug_log_remove(&LogCapture::collect, this); }

    bool contains(const std::string &text) const {
        for (const std::string &line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string text;
        for (const std::string &line : lines_) text += line + "\n";
        return text;
    }

  private:
    static void collect(void *self, int, int, const char *, int, const char *msg) {
        static_cast<LogCapture *>(self)->lines_.push_back(msg);
    }
    std::vector<std::string> lines_;
};

#endif
