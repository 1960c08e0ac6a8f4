/*
 * Unit tests for VornSettingsManager2, which turns settings received as the collector's Thrift
 * wire type into fixed-size vorn_settings_t records and mirrors a received list into the settings
 * store prepared by the FreshStore fixture. The helpers build wire settings with chosen defaults
 * and encode doubles as raw bytes, the form bucket arguments travel in. AnyLog captures every
 * debug log line so that warnings can be asserted. The static conversions are tested on their own.
 * The fixture tests drive update, deleteTimedOut and the queries on one manager and inspect block_
 * directly. Several fixture tests shift record timestamps in block_ to act as if time had passed,
 * then compare whole-store byte images.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sampling/remote_settings_private.h"
#include "settings_fixture.h"
#include "vorn/bson.h"

namespace {

namespace wire = collector::thrift;

// Copies the double's in-memory bytes into an 8-byte string, which is how bucket arguments are
// read. A string of any other length, such as "abc" below, leaves the rate at 0 with no warning.
std::string double_bytes(double d) {
    std::string bytes(sizeof d, '\0');
    std::memcpy(bytes.data(), &d, sizeof d);  // little-endian hosts
    return bytes;
}

// Every field goes through a __set_ call so the Thrift struct marks it present. Defaults are rate
// 500000, flag SAMPLE_START, TTL 120 and no arguments; tests override only what they examine.
wire::VornSetting setting(int type, const std::string &layer, int64_t value = 500000,
                          const std::string &flags = "SAMPLE_START", int64_t ttl = 120,
                          std::map<std::string, std::string> args = {}) {
    wire::VornSetting s;
    s.__set_type(type);
    s.__set_layer(layer);
    s.__set_value(value);
    s.__set_flags(flags);
    s.__set_ttl(ttl);
    s.__set_arguments(args);
    return s;
}

// Every log line of any module (the manager logs under "undef").
class AnyLog {
  public:
    // Saves the global maximum level so the destructor can restore it. Output to a stream is
    // detached until the destructor points it back at stderr. Raising the level to VORN_DEBUG_HIGH
    // lets messages of every level reach record.
    AnyLog() : saved_(vorn_maximum_log_level) {
        vorn_debug_log_init();
        vorn_debug_log_to_stream(nullptr);
        vorn_maximum_log_level = VORN_DEBUG_HIGH;
        vorn_debug_log_add(&AnyLog::record, this, VORN_DEBUG_HIGH);
    }
    ~AnyLog() {
        vorn_debug_log_remove(&AnyLog::record, this);
        vorn_debug_log_to_stream(stderr);
        vorn_maximum_log_level = saved_;
    }
    // Matches a substring against each captured line. It takes the same mutex as record because
    // both touch lines_.
    bool has(const std::string &text) const {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string &line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    // Callback registered with this as self. Only the message text is kept; the level, module,
    // file and line arguments are dropped.
    static void record(void *self, int, int, const char *, int, const char *msg) {
        AnyLog *log = static_cast<AnyLog *>(self);
        std::lock_guard<std::mutex> hold(log->mutex_);
        log->lines_.push_back(msg);
    }
    int saved_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Tests in this fixture share one manager built with "key", on top of the store set up by
// FreshStore.
class SettingsManager : public FreshStore {
  protected:
    // Collects the store's records. A nonzero return is reported as a non-fatal failure, and
    // whatever was collected is still returned.
    std::vector<vorn_settings_t> current() {
        std::vector<vorn_settings_t> out;
        EXPECT_EQ(0, manager_.getCurrentSettings(out));
        return out;
    }
    VornSettingsManager2 manager_{"key"};
};

struct FlagCase {
    const char *text;
    uint16_t bits;
};

// The bits implied by the cases are SAMPLE_START 4, OVERRIDE 2, SAMPLE_THROUGH 8,
// SAMPLE_THROUGH_ALWAYS 16 and TRIGGER_TRACE 32. Matching is exact and case-sensitive, so "
// TRIGGER_TRACE" with its leading space adds nothing (4, not 36). Empty and unknown words add
// nothing, and a repeated name sets its bit once ("OVERRIDE,,BOGUS,OVERRIDE" gives 2).
TEST(SettingsManagerFlags, NamesAreExactCommaSeparatedWords) {
    const FlagCase cases[] = {
        {"SAMPLE_START,SAMPLE_THROUGH_ALWAYS,TRIGGER_TRACE", 52},
        {"sample_start,sample_through_always,trigger_trace", 0},
        {"SAMPLE_START, TRIGGER_TRACE", 4},
        {"", 0},
        {"OVERRIDE,SAMPLE_THROUGH", 10},
        {"OVERRIDE,,BOGUS,OVERRIDE", 2},
        {"SAMPLE_THROUGH_ALWAYS", 16},
        {",", 0},
    };
    for (const FlagCase &c : cases) EXPECT_EQ(c.bits, VornSettingsManager2::flags_str2bin(c.text)) << c.text;
}

// A rate is clamped to 0..1000000 and a negative or NaN bucket rate becomes 0, each with a warning
// that quotes the received value as logged. A -1e300 bucket rate is logged as -2147483648 and NaN
// as 0. A 300-character signature key is cut to 255 characters.
TEST(SettingsManagerConversion, ClampsAndCutsAsReceived) {
    AnyLog log;
    struct Case {
        const char *what;
        wire::VornSetting in;
        uint32_t value;
        double rate0;
        size_t key_length;
        const char *warning;
    };
    const std::string long_key(300, 'k');
    const Case cases[] = {
        {"rate above a million", setting(2, "", 2000000), 1000000, 0, 0,
         "Invalid sample rate received: 2000000. Using value 1000000 instead."},
        {"negative rate", setting(2, "", -5), 0, 0, 0, "Invalid sample rate received: -5. Using value 0 instead."},
        {"negative bucket rate", setting(2, "", 7, "", 1, {{"BucketRate", double_bytes(-1.0)}}), 7, 0, 0,
         "Invalid bucket rate received: -1. Using value 0 instead."},
        {"bucket rate", setting(2, "", 7, "", 1, {{"BucketRate", double_bytes(2.5)}}), 7, 2.5, 0, nullptr},
        {"huge negative bucket rate", setting(2, "", 7, "", 1, {{"BucketRate", double_bytes(-1e300)}}), 7, 0, 0,
         "Invalid bucket rate received: -2147483648. Using value 0 instead."},
        {"NaN bucket rate", setting(2, "", 7, "", 1, {{"BucketRate", double_bytes(std::nan(""))}}), 7, 0, 0,
         "Invalid bucket rate received: 0. Using value 0 instead."},
        {"bucket value of the wrong length", setting(2, "", 7, "", 1, {{"BucketRate", "abc"}}), 7, 0, 0, nullptr},
        {"300-character key", setting(2, "", 7, "", 1, {{"SignatureKey", long_key}}), 7, 0, 255, nullptr},
    };
    for (const Case &c : cases) {
        vorn_settings_t r;
        // Fills the record with 0x5a first so each checked field, the unused one included, is
        // shown to be written by the conversion rather than left over.
        std::memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(0, VornSettingsManager2::setting_scribe2vorn(c.in, r)) << c.what;
        // Every converted record carries the magic bytes "nrov".
        EXPECT_EQ(0, std::memcmp(r.magic, "nrov", 4)) << c.what;
        EXPECT_EQ(c.value, r.value) << c.what;
        EXPECT_EQ(c.rate0, r.bucket_rate[0]) << c.what;
        EXPECT_EQ(0u, r.unused) << c.what;
        EXPECT_EQ(c.key_length, std::strlen(r.signature_key)) << c.what;
        if (c.warning) {
            EXPECT_TRUE(log.has(c.warning)) << c.what;
        }
    }
}

// Names map in order to bucket_capacity[0..2] and bucket_rate[0..2]. With values i + 1.5,
// capacity[0] is 1.5 and rate[0] is 4.5. The type 70003 is truncated to 16 bits, the TTL 2^32 + 9
// to its low 32 bits (9), and a 300-character layer to 255 characters.
TEST(SettingsManagerConversion, EveryBucketArgumentLandsInItsSlot) {
    const char *names[] = {"BucketCapacity", "TriggerRelaxedBucketCapacity", "TriggerStrictBucketCapacity",
                           "BucketRate",     "TriggerRelaxedBucketRate",     "TriggerStrictBucketRate"};
    std::map<std::string, std::string> args;
    for (int i = 0; i < 6; i++) args[names[i]] = double_bytes(i + 1.5);
    wire::VornSetting s = setting(70003, std::string(300, 'L'), 1, "OVERRIDE", (1LL << 32) + 9, args);
    vorn_settings_t r;
    VornSettingsManager2::setting_scribe2vorn(s, r);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(i + 1.5, r.bucket_capacity[i]);
        EXPECT_EQ(i + 4.5, r.bucket_rate[i]);
    }
    EXPECT_EQ(static_cast<uint16_t>(70003), r.type);
    EXPECT_EQ(9u, r.ttl);
    EXPECT_EQ(255u, std::strlen(r.layer));
    EXPECT_EQ(2, r.flags);
}

// cmp_keys is a strict less-than: type decides first, then the layer bytes, with a prefix before
// its extensions. A key is never less than itself.
TEST(SettingsManagerConversion, KeysOrderByTypeThenLayerBytes) {
    vorn_settings_t a{}, b{};
    a.type = 2, b.type = 3;
    std::strcpy(a.layer, "zzz");
    EXPECT_TRUE(VornSettingsManager2::cmp_keys(a, b));
    b.type = 2;
    std::strcpy(b.layer, "zzza");
    EXPECT_TRUE(VornSettingsManager2::cmp_keys(a, b)) << "a prefix sorts first";
    EXPECT_FALSE(VornSettingsManager2::cmp_keys(b, a));
    EXPECT_FALSE(VornSettingsManager2::cmp_keys(a, a));
}

// update makes the store match the list. Keys that are no longer listed are deleted, new keys are
// added, and an existing key takes its new value.
TEST_F(SettingsManager, UpdateMirrorsTheReceivedList) {
    VornSettingsManager2::Arguments config;
    manager_.update({setting(2, ""), setting(3, "a"), setting(3, "b")}, config);
    ASSERT_EQ(3u, current().size());

    // "b" is no longer listed, "c" is new, "a" changes value.
    ASSERT_NE(nullptr, vorn_settings_entry_layer_get("b"));
    manager_.update({setting(2, ""), setting(3, "a", 7), setting(3, "c")}, config);
    std::vector<vorn_settings_t> now = current();
    ASSERT_EQ(3u, now.size());
    EXPECT_EQ(nullptr, vorn_settings_get(3, "b", nullptr));
    ASSERT_NE(nullptr, vorn_settings_get(3, "a", nullptr));
    EXPECT_EQ(7u, vorn_settings_get(3, "a", nullptr)->value);
    EXPECT_NE(nullptr, vorn_settings_get(3, "c", nullptr));
    for (const vorn_layer_entry_t &entry : block_->layers)
        EXPECT_FALSE(entry.in_use && std::strcmp(entry.layer, "b") == 0) << "deleting a layer clears its counters";
}

// An identical list applied within the same second leaves the store byte-for-byte unchanged. The
// test is skipped if the second changed, because the timestamps would then differ.
TEST_F(SettingsManager, EqualListWithinTheSameSecondRewritesNothing) {
    VornSettingsManager2::Arguments config;
    std::time_t start = std::time(nullptr);
    manager_.update({setting(2, ""), setting(3, "a")}, config);
    vorn_settings_store_t before = *block_;
    manager_.update({setting(2, ""), setting(3, "a")}, config);
    if (std::time(nullptr) != start) GTEST_SKIP() << "the clock moved on between the updates";
    EXPECT_EQ(0, std::memcmp(&before, block_.get(), sizeof before));
}

TEST_F(SettingsManager, EqualListInALaterSecondOnlyRefreshesTimestamps) {
    VornSettingsManager2::Arguments config;
    manager_.update({setting(2, ""), setting(3, "a")}, config);
    for (vorn_settings_t &r : block_->records) r.timestamp -= 5;  // as if updated 5 s ago
    vorn_settings_store_t before = *block_;
    manager_.update({setting(2, ""), setting(3, "a")}, config);
    // After the refresh each timestamp is 5 s later, back to the current time. Restoring the old
    // values then shows that nothing but the timestamps was rewritten.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(before.records[i].timestamp + 5, block_->records[i].timestamp);
        block_->records[i].timestamp = before.records[i].timestamp;
    }
    EXPECT_EQ(0, std::memcmp(&before, block_.get(), sizeof before));
}

// An empty list is logged and ignored, rather than treated as a list that deletes every record.
TEST_F(SettingsManager, EmptyListChangesNothing) {
    AnyLog log;
    VornSettingsManager2::Arguments config;
    manager_.update({setting(2, "")}, config);
    vorn_settings_store_t before = *block_;
    manager_.update({}, config);
    EXPECT_EQ(0, std::memcmp(&before, block_.get(), sizeof before));
    EXPECT_TRUE(log.has("VornSettingsManager2: ignoring empty settings array"));
}

// Of two settings with the same type and layer, only the first (value 11) is stored. The log shows
// the type as four digits, "0003".
TEST_F(SettingsManager, DuplicateKeysKeepTheFirst) {
    AnyLog log;
    VornSettingsManager2::Arguments config;
    manager_.update({setting(3, "a", 11), setting(3, "a", 22)}, config);
    ASSERT_EQ(1u, current().size());
    EXPECT_EQ(11u, current()[0].value);
    EXPECT_TRUE(log.has("VornSettings update: received multiple settings of type 0003 layer a, ignoring duplicates"));
}

// The config is filled from the first setting that carries arguments ("a"), and the arguments of
// "b" are not merged in. A config that the caller already filled is left as it is.
TEST_F(SettingsManager, ConfigTakesTheFirstArgumentsAndKeepsWhatTheCallerPutThere) {
    VornSettingsManager2::Arguments config;
    manager_.update({setting(2, ""), setting(3, "a", 1, "", 1, {{"MaxTransactions", "x"}}),
                     setting(3, "b", 1, "", 1, {{"ProfilingInterval", "y"}})},
                    config);
    EXPECT_EQ((VornSettingsManager2::Arguments{{"MaxTransactions", "x"}}), config);

    VornSettingsManager2::Arguments preset{{"Mine", "1"}};
    manager_.update({setting(2, "", 1, "", 1, {{"Theirs", "2"}})}, preset);
    EXPECT_EQ((VornSettingsManager2::Arguments{{"Mine", "1"}}), preset);
}

// The record lives while now is below timestamp + ttl. Without the refresh, the timestamp shifted
// back by 100 would expire at added + 20. The refresh moves the timestamp up to the current time,
// so the record survives at added + 119 and goes at added + 120.
TEST_F(SettingsManager, ExpiryFollowsTheLastRefresh) {
    VornSettingsManager2::Arguments config;
    manager_.update({setting(2, "", 1, "", 120)}, config);
    std::time_t added = current()[0].timestamp;
    manager_.deleteTimedOut(added + 119);
    EXPECT_EQ(1u, current().size());

    // A refresh 100 s later moves the end of life.
    for (vorn_settings_t &r : block_->records) r.timestamp -= 100;
    manager_.update({setting(2, "", 1, "", 120)}, config);
    manager_.deleteTimedOut(added + 119);
    EXPECT_EQ(1u, current().size());
    manager_.deleteTimedOut(added + 120);
    EXPECT_EQ(0u, current().size());
}

// A TTL below zero would otherwise wrap to 136 years: the record could never
// expire, whatever the collector meant.
TEST_F(SettingsManager, NegativeTtlExpiresAtTheNextCheck) {
    VornSettingsManager2::Arguments config;
    // The TTL of -1 is stored as 0, so a check made at the record's own timestamp already removes
    // it.
    manager_.update({setting(2, "", 1, "", -1)}, config);
    ASSERT_EQ(1u, current().size());
    EXPECT_EQ(0u, current()[0].ttl);
    manager_.deleteTimedOut(current()[0].timestamp);
    EXPECT_EQ(0u, current().size());
}

// The store holds VORN_SETTINGS_MAX_RECORDS records. The two settings past that are refused, each
// with a logged error, while the ones before them are kept.
TEST_F(SettingsManager, FullStoreRefusalIsLoggedAndTheRestApplied) {
    AnyLog log;
    std::vector<wire::VornSetting> many;
    for (int i = 0; i < VORN_SETTINGS_MAX_RECORDS + 2; i++) many.push_back(setting(3, "layer" + std::to_string(i)));
    VornSettingsManager2::Arguments config;
    manager_.update(many, config);
    EXPECT_EQ(static_cast<size_t>(VORN_SETTINGS_MAX_RECORDS), current().size());
    EXPECT_TRUE(log.has("Error adding setting 3 "));
}

// With the shared-memory address set to null, the queries return -1 or an empty string, and print
// writes its error to stdout instead of crashing.
TEST_F(SettingsManager, WithoutStoreQueriesFail) {
    _vorn_settings_set_shmaddr(nullptr);
    std::vector<vorn_settings_t> out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, manager_.getCurrentSettings(out));
    EXPECT_EQ(-1, manager_.latestTimestamp());
    EXPECT_TRUE(manager_.toBSON().empty());
    manager_.print();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("toVornSettings() error: vorn_settings_inspect returned NULL\n"));
    EXPECT_NE(std::string::npos, printed.find("Error: vorn_settings_inspect returned NULL\n"));
}

// The last argument of add is the record's timestamp, as the expectations show. With no layer
// given, the latest timestamp of all records is returned. With a layer, only that layer's record
// counts. An empty store or an unknown layer gives 0.
TEST_F(SettingsManager, LatestTimestampByLayer) {
    EXPECT_EQ(0, manager_.latestTimestamp());
    add("", 2, 1, 100);
    add("a", 3, 1, 300);
    add("b", 3, 1, 200);
    EXPECT_EQ(300, manager_.latestTimestamp());
    EXPECT_EQ(200, manager_.latestTimestamp("b"));
    EXPECT_EQ(0, manager_.latestTimestamp("zz"));
}

// toBSON holds a header (Magic, Version, Flags, NumSettings), a SettingsDump flag and a Settings
// binary containing the raw records in store order.
TEST_F(SettingsManager, DumpAndPrintShowTheRawSlots) {
    add("", 2, 1234, 100);
    add("svc", 3, 99, 100);
    std::string doc = manager_.toBSON();
    ASSERT_FALSE(doc.empty());
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, doc.data());
    std::map<std::string, int64_t> numbers;
    bool dump = false;
    std::string settings;
    // A binary value points at BSON's 4-byte length and 1-byte subtype, hence the 5-byte skip.
    // Every other key except SettingsDump is read as a 64-bit integer.
    while (vorn_bson_iterator_next(&it)) {
        std::string key = vorn_bson_iterator_key(&it);
        if (key == "SettingsDump")
            dump = vorn_bson_iterator_bool(&it);
        else if (key == "Settings")
            settings.assign(vorn_bson_iterator_value(&it) + 5, vorn_bson_iterator_bin_len(&it));
        else
            numbers[key] = vorn_bson_iterator_long(&it);
    }
    EXPECT_TRUE(dump);
    uint32_t magic;
    // The numeric magic is the bytes "nrov" read as a host-order uint32, the same value in the
    // BSON header and in print's output.
    std::memcpy(&magic, "nrov", 4);
    EXPECT_EQ((std::map<std::string, int64_t>{{"Magic", magic}, {"Version", 1}, {"Flags", 0}, {"NumSettings", 2}}),
              numbers);
    ASSERT_EQ(2 * sizeof(vorn_settings_t), settings.size());
    EXPECT_EQ(0, std::memcmp(settings.data(), block_->records, settings.size()));

    testing::internal::CaptureStdout();
    manager_.print();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              printed.find("Inspecting settings: magic " + std::to_string(magic) + " version 1 flags 0000 num 2\n"));
    // The index printed for a record is zero-based, so the second record added ("svc") is "Setting
    // 1". Type and flags are padded to four digits.
    EXPECT_NE(std::string::npos, printed.find("Setting 1 for layer svc: magic " + std::to_string(magic) +
                                              " type 0003 flags 0000 value 99\n"));
}

}  // namespace
