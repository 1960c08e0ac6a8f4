// Shared by the host identification tests: fixture paths and a log capture.
#ifndef CORVATIDE_TESTS_HOST_ID_SUPPORT_H
#define CORVATIDE_TESTS_HOST_ID_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "vorn/bson.h"
#include "vorn/debug.h"

namespace host_id_test {

inline std::string fixture(const std::string &relative) {
    return std::string(CORVATIDE_SOURCE_DIR "/tests/unit/host/fixtures/") + relative;
}

// A BSON document holding what `append` wrote into a fresh buffer.
class WrittenDocument {
  public:
    template <typename Append>
    explicit WrittenDocument(Append append) {
        vorn_bson_buffer_init(&buffer_);
        append(&buffer_);
        vorn_bson_buffer_finish(&buffer_);
        vorn_bson_init(&doc_, buffer_.start, 0);
    }
    ~WrittenDocument() { vorn_bson_buffer_destroy(&buffer_); }
    WrittenDocument(const WrittenDocument &) = delete;
    WrittenDocument &operator=(const WrittenDocument &) = delete;
    /* Type of the element named key (0 when missing), with `it` on it. */
    int find(const char *key, vorn_bson_iterator *it) { return vorn_bson_find(it, &doc_, key); }

  private:
    vorn_bson_buffer buffer_;
    vorn_bson doc_;
};

// Records every message at every level for the duration of a test.
class WithLog : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_level_ = vorn_maximum_log_level;
        vorn_maximum_log_level = VORN_DEBUG_HIGH;
        sink_ = std::tmpfile();
        vorn_debug_log_to_stream(sink_);
        vorn_debug_log_add(capture, &messages_, VORN_DEBUG_HIGH);
    }
    void TearDown() override {
        vorn_debug_log_remove(capture, &messages_);
        vorn_debug_log_to_stream(stderr);
        std::fclose(sink_);
        vorn_maximum_log_level = saved_level_;
    }
    int logged(const std::string &message) const {
        return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
    }
    std::vector<std::string> messages_;

  private:
    static void capture(void *user_data, int, int, const char *, int, const char *msg) {
        static_cast<std::vector<std::string> *>(user_data)->push_back(msg);
    }
    int saved_level_ = VORN_DEBUG_INFO;
    FILE *sink_ = nullptr;
};

}  // namespace host_id_test

#endif
