// A file reporter for the whole test process, and for every test a fresh
// settings store and sampling configuration holding only the records the test
// puts there.
#ifndef CORVATIDE_TESTS_DECISION_FIXTURE_H
#define CORVATIDE_TESTS_DECISION_FIXTURE_H

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "vorn/decisions.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"

// A settings record as a test describes it.
struct TestRecord {
    uint32_t value = 1000000;
    uint16_t flags = VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS;
    double capacity[3] = {100, 100, 100};
    double rate[3] = {0, 0, 0};  // no refill while a test runs
    const char *key = "test-signature-key";
    uint32_t timestamp = 0;
};

inline vorn_decision_request_t ordinary_request() {
    return {2, nullptr, nullptr, -1, -1, -1, VORN_REQUEST_TYPE_REGULAR, nullptr, nullptr, 0};
}

// Lower-case hexadecimal HMAC-SHA1, as trigger-trace clients sign.
inline std::string sign(const std::string &key, const std::string &options) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(options.data()),
         options.size(), digest, &len);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

class DecisionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static bool initialised = false;
        if (initialised) return;
        initialised = true;
        // Made before vorn_init, so removed at exit after the library's own
        // exit handler has closed the file.
        static const TempDir dir("corvatide-decisions");
        static const std::string path = dir.file("events.bson");
        vorn_init_options_t options;
        options.version = VORN_INIT_OPTIONS_VERSION;
        vorn_init_options_set_defaults(&options);
        options.reporter = "file";
        options.collector = path.c_str();
        ASSERT_EQ(0, vorn_init(&options));
    }

    void SetUp() override {
        store_.reset(new vorn_settings_store_t());
        std::memcpy(store_->magic, VORN_SETTINGS_MAGIC, 4);
        store_->version = VORN_SETTINGS_STORE_VERSION;
        _vorn_settings_set_shmaddr(store_.get());
        vorn_settings_cfg_init(vorn_settings_cfg_get());
    }

    void TearDown() override { _vorn_settings_set_shmaddr(nullptr); }

    static void add_record(const TestRecord &r, const char *layer = "") {
        int type = *layer ? VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE : VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE;
        ASSERT_EQ(0, vorn_settings_add(layer, type, r.value, r.flags, r.timestamp, 600, r.capacity, r.rate, r.key, 1));
    }

    static vorn_layer_entry_t *entry(const char *service = "") { return vorn_settings_entry_layer_get(service); }

    std::unique_ptr<vorn_settings_store_t> store_;
};

#endif
