// Initialisation options and a log capture for tests that initialise the
// library. vorn_init works once per process, so those tests run their bodies
// in a forked child (support/child_process.h: in_child).
#ifndef CORVATIDE_TESTS_LIFECYCLE_FIXTURE_H
#define CORVATIDE_TESTS_LIFECYCLE_FIXTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "lifecycle/init_once_private.h"
#include "vorn/debug.h"
#include "vorn/options.h"

// Current-layout options with every default, naming a reporter.
inline vorn_init_options_t options_for(const char *reporter, const char *collector = nullptr) {
    vorn_init_options_t options{};
    options.version = VORN_INIT_OPTIONS_VERSION;
    vorn_init_options_set_defaults(&options);
    options.reporter = reporter;
    options.collector = collector;
    return options;
}

// Collects the logger's messages (in the calling process) at every level
// instead of printing them. The one-time initialisation runs first: it
// resets the logger. Reporter threads log too, so the lines sit behind a
// lock, in memory that is never freed: a sender that outlives the capture
// may still be inside the callback when it is removed.
class LogCapture {
  public:
    LogCapture() : lines_(new Lines) {
        vorn_init_once_run();
        vorn_debug_log_to_stream(nullptr);
        vorn_debug_log_level_set(-1, VORN_DEBUG_HIGH);
        vorn_debug_log_add(&LogCapture::collect, lines_, VORN_DEBUG_HIGH);
    }
    ~LogCapture() { vorn_debug_log_remove(&LogCapture::collect, lines_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool contains(const std::string &text) const {
        std::lock_guard<std::mutex> hold(lines_->mutex);
        for (const std::string &line : lines_->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> hold(lines_->mutex);
        std::string text;
        for (const std::string &line : lines_->lines) text += line + "\n";
        return text;
    }

  private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static void collect(void *lines, int, int, const char *, int, const char *msg) {
        Lines *own = static_cast<Lines *>(lines);
        std::lock_guard<std::mutex> hold(own->mutex);
        own->lines.push_back(msg);
    }
    Lines *const lines_;
};

#endif
