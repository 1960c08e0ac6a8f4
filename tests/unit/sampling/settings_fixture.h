// Test support: a fresh settings store per test and a capture of log lines.
#ifndef CORVATIDE_TESTS_SETTINGS_FIXTURE_H
#define CORVATIDE_TESTS_SETTINGS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/debug.h"
#include "vorn/settings.h"

struct LoggedLine {
    int level;
    std::string msg;
};

// Records every log line of the settings module while alive.
class LogCapture {
  public:
    LogCapture() : saved_level_(vorn_maximum_log_level) {
        vorn_debug_log_init();
        vorn_debug_log_to_stream(nullptr);
        vorn_maximum_log_level = VORN_DEBUG_HIGH;
        vorn_debug_log_add(&LogCapture::record, this, VORN_DEBUG_HIGH);
    }
    ~LogCapture() {
        vorn_debug_log_remove(&LogCapture::record, this);
        vorn_debug_log_to_stream(stderr);
        vorn_maximum_log_level = saved_level_;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines whose message is exactly `msg`.
    std::vector<LoggedLine> with(const std::string &msg) const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<LoggedLine> found;
        for (const LoggedLine &line : lines_)
            if (line.msg == msg) found.push_back(line);
        return found;
    }
    bool has(const std::string &msg) const { return !with(msg).empty(); }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.clear();
    }

  private:
    static void record(void *self, int module, int level, const char *, int, const char *msg) {
        if (module != VORN_MODULE_SETTINGS) return;
        LogCapture *capture = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> hold(capture->mutex_);
        capture->lines_.push_back({level, msg});
    }
    int saved_level_;
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// Once-then-quiet warnings come at `first` only on the first pass in the
// process; tests run in any order, so either level is right.
inline bool warned_at(const std::vector<LoggedLine> &lines, int first) {
    for (const LoggedLine &line : lines)
        if (line.level != first && line.level != VORN_DEBUG_MEDIUM) return false;
    return !lines.empty();
}

// Each test gets its own zeroed, formatted store block, attached for the
// test and detached afterwards, so no test depends on another's records.
class FreshStore : public ::testing::Test {
  protected:
    void SetUp() override {
        block_ = std::make_unique<vorn_settings_store_t>();
        std::memcpy(block_->magic, VORN_SETTINGS_MAGIC, 4);
        block_->version = VORN_SETTINGS_STORE_VERSION;
        _vorn_settings_set_shmaddr(block_.get());
    }
    void TearDown() override { _vorn_settings_set_shmaddr(nullptr); }

    // A record with the given buckets (all three alike) and no key.
    static int add(const char *layer, int type, uint32_t value = 1000000, uint32_t timestamp = 0,
                   int update_default_timestamp = 0, double capacity = 0, double rate = 0, const char *key = nullptr) {
        const double capacities[3] = {capacity, capacity, capacity};
        const double rates[3] = {rate, rate, rate};
        return vorn_settings_add(layer, type, value, 0, timestamp, 60, capacities, rates, key,
                                 update_default_timestamp);
    }

    std::unique_ptr<vorn_settings_store_t> block_;
};

#endif
