/*
 * Tests for the process-wide sampling configuration. They cover its initial values, the setters
 * that clamp the rate and reset invalid modes, and _vorn_refresh_layer_settings. That function
 * loads a layer's store record, or the default record, into the config's value, flags, timestamp
 * and three token buckets. SettingsConfig builds on FreshStore and re-initialises the single
 * configuration from vorn_settings_cfg_get before each test. LogCapture and warned_at, from the
 * fixture header, check message text and level.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <cmath>
#include <limits>
#include <string>

#include "settings_fixture.h"
#include "vorn/settings.h"

namespace {

// Short names for the two record types these tests store: the default rate record and the
// per-layer one.
const int kDefault = VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE;
const int kLayer = VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE;

// The process's configuration, reset to its initial values for each test.
class SettingsConfig : public FreshStore {
  protected:
    // The base SetUp runs first so the store exists. The configuration is process-wide and
    // outlives each test, so it is re-initialised here.
    void SetUp() override {
        FreshStore::SetUp();
        cfg_ = vorn_settings_cfg_get();
        ASSERT_NE(nullptr, cfg_);
        vorn_settings_cfg_init(cfg_);
    }
    vorn_settings_cfg_t *cfg_ = nullptr;
};

// After init, the modes and the rate are -1 (unset), value is all ones and flags and timestamp are
// zero. Each bucket has available -1, meaning never filled, and a last_update within one second
// (1000000 µs) of now.
TEST_F(SettingsConfig, OneConfigurationWithItsInitialValues) {
    EXPECT_EQ(cfg_, vorn_settings_cfg_get());
    struct timeval now;
    gettimeofday(&now, nullptr);

    vorn_settings_cfg_t cfg;
    vorn_settings_cfg_init(&cfg);
    EXPECT_EQ(-1, cfg.tracing_mode);
    EXPECT_EQ(-1, cfg.sample_rate);
    EXPECT_EQ(-1, cfg.trigger_mode);
    EXPECT_EQ(nullptr, cfg.settings);
    EXPECT_EQ(0xFFFFFFFFu, cfg.value);
    EXPECT_EQ(0, cfg.flags);
    EXPECT_EQ(0u, cfg.timestamp);
    for (const vorn_bucket_t &bucket : cfg.buckets) {
        EXPECT_EQ(-1.0f, bucket.available);
        EXPECT_EQ(0, bucket.capacity);
        EXPECT_EQ(0, bucket.rate);
        EXPECT_LE(std::abs(vorn_bucket_timedelta(now.tv_sec, now.tv_usec, bucket.last_update.tv_sec,
                                                 bucket.last_update.tv_usec)),
                  1000000);
    }
}

// Values outside 0..1000000 are clamped with a warning, while -1, the unset value, is accepted
// silently like any value in range.
TEST_F(SettingsConfig, SampleRateIsClampedWithAWarning) {
    struct Case {
        int rate;
        int stored;
        const char *warning;  // none when the rate is taken as it is
    };
    const Case cases[] = {
        {2000000, 1000000, "New sample rate 2000000 greater than max value -- using max value 1000000"},
        {-5, 0, "New sample rate -5 lower than min value -- using min value 0"},
        {-1, -1, nullptr},
        {0, 0, nullptr},
        {1000000, 1000000, nullptr},
        {250000, 250000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        LogCapture log;
        vorn_settings_rate_set(c.rate);
        EXPECT_EQ(c.stored, cfg_->sample_rate);
        if (c.warning)
            EXPECT_TRUE(warned_at(log.with(c.warning), VORN_DEBUG_WARNING));
        else
            EXPECT_FALSE(log.has(std::string("New sample rate ") + std::to_string(c.rate) + " "));
    }
}

// Only -1, 0 and 1 are accepted. Any other mode stores -1 with a warning.
TEST_F(SettingsConfig, InvalidModesBecomeUnsetWithAWarning) {
    struct Setter {
        void (*set)(int);
        int vorn_settings_cfg_t::*field;
        const char *warning;
    };
    const Setter setters[] = {
        {vorn_settings_mode_set, &vorn_settings_cfg_t::tracing_mode, "New tracing mode is invalid (%d)."},
        {vorn_settings_trigger_set, &vorn_settings_cfg_t::trigger_mode, "New trigger mode is invalid (%d)."},
    };
    for (const Setter &setter : setters) {
        for (int mode : {1, 0, -1, 2, -2, 7}) {
            SCOPED_TRACE(std::string(setter.warning) + " " + std::to_string(mode));
            // Presets the field to 1 so that a reset to -1 is seen as a change made by the setter.
            cfg_->*setter.field = 1;
            LogCapture log;
            setter.set(mode);
            bool valid = mode >= -1 && mode <= 1;
            EXPECT_EQ(valid ? mode : -1, cfg_->*setter.field);
            char expected[64];
            // The warning text is a printf format, filled here with the mode the way the library
            // logs it.
            std::snprintf(expected, sizeof(expected), setter.warning, mode);
            if (valid)
                EXPECT_FALSE(log.has(expected));
            else
                EXPECT_TRUE(warned_at(log.with(expected), VORN_DEBUG_WARNING));
        }
    }
}

TEST_F(SettingsConfig, SetStoresAllThree) {
    vorn_settings_set(300000, 1, 0);
    EXPECT_EQ(300000, cfg_->sample_rate);
    EXPECT_EQ(1, cfg_->tracing_mode);
    EXPECT_EQ(0, cfg_->trigger_mode);
}

// Values outside -1..1 map to "undef".
TEST(TracingModeText, NamesEveryMode) {
    EXPECT_STREQ("disabled", vorn_tracing_mode_to_string(0));
    EXPECT_STREQ("enabled", vorn_tracing_mode_to_string(1));
    EXPECT_STREQ("unset", vorn_tracing_mode_to_string(-1));
    EXPECT_STREQ("undef", vorn_tracing_mode_to_string(7));
    EXPECT_STREQ("undef", vorn_tracing_mode_to_string(-2));
}

// Once the record is deleted, the refresh returns -1 and drops cfg->settings, so the config keeps
// no pointer to the removed record.
TEST_F(SettingsConfig, RefreshWithoutRecordClearsTheRecordInUse) {
    ASSERT_EQ(0, add("svc", kLayer));
    ASSERT_EQ(0, _vorn_refresh_layer_settings("svc", cfg_));
    ASSERT_NE(nullptr, cfg_->settings);
    ASSERT_EQ(0, vorn_settings_delete(kLayer, "svc"));

    LogCapture log;
    EXPECT_EQ(-1, _vorn_refresh_layer_settings("svc", cfg_));
    EXPECT_EQ(nullptr, cfg_->settings);
    EXPECT_TRUE(log.has("_vorn_refresh_layer_settings(svc): No settings => -1"));
}

// Rates are stored per microsecond, so rate 3 becomes 3e-6. Available equals capacity because the
// buckets start at -1 (never filled). An unknown layer falls back to the default record (value
// 100), and a null layer selects the default record stored under "".
TEST_F(SettingsConfig, RefreshLoadsTheServiceRecordOrTheDefault) {
    const double capacities[3] = {5, 6, 7};
    const double rates[3] = {1, 2, 3};
    ASSERT_EQ(0, vorn_settings_add(nullptr, kDefault, 100, VORN_SETTINGS_FLAG_SAMPLE_START, 11, 60, capacities, rates,
                                   nullptr, 0));
    ASSERT_EQ(0, vorn_settings_add("svc", kLayer, 200, VORN_SETTINGS_FLAG_TRIGGER_TRACE, 22, 60, capacities, rates,
                                   nullptr, 0));

    LogCapture log;
    ASSERT_EQ(0, _vorn_refresh_layer_settings("svc", cfg_));
    EXPECT_EQ(vorn_settings_get(kLayer, "svc", nullptr), cfg_->settings);
    EXPECT_EQ(200u, cfg_->value);
    EXPECT_EQ(VORN_SETTINGS_FLAG_TRIGGER_TRACE, cfg_->flags);
    EXPECT_EQ(22u, cfg_->timestamp);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(capacities[i], cfg_->buckets[i].available);  // never filled: starts full
        EXPECT_EQ(capacities[i], cfg_->buckets[i].capacity);
        EXPECT_DOUBLE_EQ(rates[i] / 1e6, cfg_->buckets[i].rate);
    }
    EXPECT_TRUE(log.has("_vorn_refresh_layer_settings(svc): => 0"));
    EXPECT_TRUE(log.has("vorn_settings_get_value: flags=20 value=200 => 0"));

    ASSERT_EQ(0, _vorn_refresh_layer_settings("unknown", cfg_));
    EXPECT_EQ(100u, cfg_->value);
    ASSERT_EQ(0, _vorn_refresh_layer_settings(nullptr, cfg_));
    EXPECT_EQ(vorn_settings_get(kDefault, "", nullptr), cfg_->settings);
}

// The new capacity here is 5, as the expectations show. Only a bucket holding more than 5 is cut
// down (8 becomes 5); 3 and 5 stay as they are.
TEST_F(SettingsConfig, RefreshCapsBucketsAtTheNewCapacity) {
    ASSERT_EQ(0, add(nullptr, kDefault, 1, 0, 0, 5, 1));
    cfg_->buckets[0].available = 8;
    cfg_->buckets[1].available = 3;
    cfg_->buckets[2].available = 5;
    ASSERT_EQ(0, _vorn_refresh_layer_settings(nullptr, cfg_));
    EXPECT_EQ(5.0f, cfg_->buckets[0].available);
    EXPECT_EQ(3.0f, cfg_->buckets[1].available);
    EXPECT_EQ(5.0f, cfg_->buckets[2].available);
}

// A negative or NaN capacity or rate becomes 0, each with its own warning, and a zeroed capacity
// also sets available to 0. Bucket 0 therefore has no tokens and consume returns 0.
TEST_F(SettingsConfig, InvalidBucketParametersBecomeZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double capacities[3] = {-1, nan, 4};
    const double rates[3] = {2, -3, nan};
    ASSERT_EQ(0, vorn_settings_add(nullptr, kDefault, 1, 0, 0, 60, capacities, rates, nullptr, 0));

    LogCapture log;
    ASSERT_EQ(0, _vorn_refresh_layer_settings(nullptr, cfg_));
    EXPECT_EQ(0, cfg_->buckets[0].capacity);
    EXPECT_EQ(0.0f, cfg_->buckets[0].available);
    EXPECT_DOUBLE_EQ(2 / 1e6, cfg_->buckets[0].rate);
    EXPECT_EQ(0, cfg_->buckets[1].capacity);
    EXPECT_EQ(0, cfg_->buckets[1].rate);
    EXPECT_EQ(4, cfg_->buckets[2].capacity);
    EXPECT_EQ(0, cfg_->buckets[2].rate);
    EXPECT_TRUE(
        warned_at(log.with("Invalid bucket capacity (-1.000000) for bucket 0. Using 0.\n"), VORN_DEBUG_WARNING));
    EXPECT_TRUE(warned_at(log.with("Invalid bucket capacity (nan) for bucket 1. Using 0.\n"), VORN_DEBUG_WARNING));
    EXPECT_TRUE(warned_at(log.with("Invalid bucket rate (-3.000000) for bucket 1. Using 0.\n"), VORN_DEBUG_WARNING));
    EXPECT_TRUE(warned_at(log.with("Invalid bucket rate (nan) for bucket 2. Using 0.\n"), VORN_DEBUG_WARNING));
    EXPECT_EQ(0, vorn_bucket_consume(&cfg_->buckets[0]));
}

// A record whose value is out of range is still adopted as cfg->settings and the call returns 0.
// Value and buckets keep what the last valid load gave (123 and capacity 9), and the log reports
// -2.
TEST_F(SettingsConfig, InvalidRecordIsInUseButLeavesTheRestAlone) {
    ASSERT_EQ(0, add(nullptr, kDefault, 123, 5, 0, 9, 1));
    ASSERT_EQ(0, _vorn_refresh_layer_settings(nullptr, cfg_));
    vorn_settings_t *record = cfg_->settings;
    ASSERT_NE(nullptr, record);
    record->value = 2000000;
    record->bucket_capacity[0] = 1;

    LogCapture log;
    EXPECT_EQ(0, _vorn_refresh_layer_settings(nullptr, cfg_));
    EXPECT_EQ(record, cfg_->settings);
    EXPECT_EQ(123u, cfg_->value);
    EXPECT_EQ(9, cfg_->buckets[0].capacity);
    EXPECT_TRUE(log.has("vorn_settings_get_value: Invalid value 2000000 => -2"));
}

// A null configuration fails the assertion on cfg, and the message is matched in the standard
// assert format.
TEST(SettingsConfigDeathTest, RefreshNeedsAConfiguration) {
    EXPECT_DEATH(_vorn_refresh_layer_settings("svc", nullptr), "Assertion `cfg' failed.");
}

}  // namespace
