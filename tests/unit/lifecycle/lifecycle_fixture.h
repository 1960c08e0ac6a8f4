// Initialisation options and a log capture for tests that initialise the
// library. vorn_init works once per process, so those tests run their bodies
// in a forked child (support/child_process.h: in_child).
#ifndef CORVATIDE_TESTS_LIFECYCLE_FIXTURE_H
#define CORVATIDE_TESTS_LIFECYCLE_FIXTURE_H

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
