// Shared helpers for the BSON tests: a handler that records messages and a
// byte-string view of written documents.
#ifndef CORVATIDE_TESTS_BSON_TEST_SUPPORT_H
#define CORVATIDE_TESTS_BSON_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/bson.h"

namespace bson_test {

inline std::vector<std::string> &messages() {
    static std::vector<std::string> seen;
    return seen;
}

inline void record(const char *message) {
    messages().push_back(message);
}

// Installs the recording handler for the test and puts back whatever was
// there before.
class WithHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        messages().clear();
        previous_ = vorn_set_bson_err_handler(record);
    }
    void TearDown() override { vorn_set_bson_err_handler(previous_); }

  private:
    vorn_bson_err_handler previous_ = nullptr;
};

inline std::string bytes(const char *data, size_t n) {
    return std::string(data, n);
}

// Whole finished document as bytes.
inline std::string doc_bytes(const char *data) {
    return bytes(data, static_cast<size_t>(vorn_bson_size_from_buffer(data)));
}

}  // namespace bson_test

#endif
