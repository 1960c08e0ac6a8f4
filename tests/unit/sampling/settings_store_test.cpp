/*
 * Tests the settings store block that the fixture zeroes, formats and attaches for each test. The
 * tests cover its header and byte layout, record add, update, delete and lookup, slot reuse once
 * all slots are taken, checks on a record's value, and the per-service counter entries. Each test
 * reads results back through the public calls and through the fixture's `block_` bytes.
 * `FullStore` fills every record slot first, so that adds must reuse deleted slots. The last tests
 * race threads against the lock and check that destroying a null entry trips an assertion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "settings_fixture.h"
#include "vorn/settings.h"

namespace {

// Short names for the two record types used throughout; the default record is looked up with layer
// "" or null.
const int kDefault = VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE;
const int kLayer = VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE;

using SettingsStore = FreshStore;

// The slot index is the pointer distance from the start of the record array, which
// `vorn_settings_inspect` returns for the attached block.
int slot_of(const vorn_settings_t *record) {
    return static_cast<int>(record - vorn_settings_inspect(nullptr, nullptr, nullptr, nullptr));
}

// Starts at 0xFF so a count of 0 proves that inspect wrote it; the count covers deleted slots as
// well, as the delete test shows.
uint8_t store_count() {
    uint8_t count = 0xFF;
    vorn_settings_inspect(nullptr, nullptr, nullptr, &count);
    return count;
}

TEST_F(SettingsStore, FreshStoreIsEmpty) {
    char magic[4];
    uint16_t version = 0;
    uint8_t reserved = 0xFF, count = 0xFF;
    // With no store attached, inspect returns the attached block's own record array and copies out
    // its header fields.
    EXPECT_EQ(block_->records, vorn_settings_inspect(magic, &version, &reserved, &count));
    EXPECT_EQ(0, std::memcmp(magic, "nrov", 4));
    EXPECT_EQ(1, version);
    EXPECT_EQ(0, reserved);
    EXPECT_EQ(0, count);
    EXPECT_EQ(1, vorn_settings_get_version());
    EXPECT_EQ(nullptr, vorn_settings_get(kDefault, nullptr, nullptr));
    EXPECT_EQ(nullptr, vorn_settings_get(kLayer, "svc", nullptr));
    EXPECT_EQ(nullptr, vorn_settings_get_layer_sample_rate("svc"));
    EXPECT_EQ(nullptr, vorn_settings_get_layer_sample_rate(nullptr));
}

// With no store attached, add fails with -1 while update and delete fail with -2, so callers can
// tell the two failure paths apart.
TEST_F(SettingsStore, WithoutStoreLookupsFindNothingAndAdditionsFail) {
    _vorn_settings_set_shmaddr(nullptr);
    EXPECT_EQ(nullptr, vorn_settings_get(kDefault, nullptr, nullptr));
    EXPECT_EQ(nullptr, vorn_settings_get_layer_sample_rate("svc"));
    EXPECT_EQ(-1, add(nullptr, kDefault));
    EXPECT_EQ(-2, vorn_settings_update(nullptr, kDefault, 1, 0, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, vorn_settings_delete(kDefault, nullptr));
    EXPECT_EQ(nullptr, vorn_settings_inspect(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, vorn_settings_entry_layer_get("svc"));
}

// Detaching first makes init_local allocate its own block instead of reusing the fixture's.
TEST_F(SettingsStore, InitLocalCreatesTheStoreOnce) {
    _vorn_settings_set_shmaddr(nullptr);
    LogCapture log;
    ASSERT_EQ(0, vorn_settings_init_local());
    auto used = log.with("Using local non-shared settings memory buffer");
    ASSERT_EQ(1u, used.size());
    EXPECT_EQ(VORN_DEBUG_LOW, used[0].level);

    char magic[4];
    uint16_t version = 0;
    uint8_t reserved = 0xFF, count = 0xFF;
    vorn_settings_t *records = vorn_settings_inspect(magic, &version, &reserved, &count);
    ASSERT_NE(nullptr, records);
    EXPECT_EQ(0, std::memcmp(magic, "nrov", 4));
    EXPECT_EQ(1, version);
    EXPECT_EQ(0, reserved);
    EXPECT_EQ(0, count);

    ASSERT_EQ(0, add(nullptr, kDefault, 42));
    // A second init keeps the same records, and the "local buffer" line is logged only once, when
    // the block is made.
    EXPECT_EQ(0, vorn_settings_init_local());  // an existing store stays as it is
    EXPECT_EQ(records, vorn_settings_inspect(nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(nullptr, vorn_settings_get(kDefault, "", nullptr));
    EXPECT_EQ(1u, log.with("Using local non-shared settings memory buffer").size());
}

// Reads the block as raw bytes so that the offsets of every field are fixed by the test and not
// only by the struct.
TEST_F(SettingsStore, BlockLayoutOnTheWire) {
    const double capacities[3] = {1.5, 2.5, 3.5};
    const double rates[3] = {4.5, 5.5, 6.5};
    ASSERT_EQ(0, vorn_settings_add("svc", kLayer, 250000, VORN_SETTINGS_FLAG_SAMPLE_START, 1700000000, 120, capacities,
                                   rates, "key", 0));
    ASSERT_NE(nullptr, vorn_settings_entry_layer_get("svc"));

    const unsigned char *raw = reinterpret_cast<const unsigned char *>(block_.get());
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, raw + at, 2);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, raw + at, 4);
        return v;
    };
    auto f64 = [&](size_t at) {
        double v;
        std::memcpy(&v, raw + at, 8);
        return v;
    };
    EXPECT_EQ(0, std::memcmp(raw, "nrov", 4));
    // The header takes 8 bytes: a 4-byte magic, a 16-bit version at 4, a reserved byte at 6 and
    // the record count at 7.
    EXPECT_EQ(1, u16(4));
    EXPECT_EQ(0, raw[6]);
    EXPECT_EQ(1, raw[7]);

    const size_t record = 8;
    // Slot 0 begins right after the header, so each record offset below is relative to byte 8.
    EXPECT_EQ(0, std::memcmp(raw + record, "nrov", 4));
    EXPECT_EQ(1700000000u, u32(record + 4));
    EXPECT_EQ(kLayer, u16(record + 8));
    EXPECT_EQ(VORN_SETTINGS_FLAG_SAMPLE_START, u16(record + 10));
    EXPECT_EQ(250000u, u32(record + 12));
    EXPECT_EQ(120u, u32(record + 16));
    // The layer name field runs from 24 to 280, which gives 256 bytes including the terminator.
    EXPECT_STREQ("svc", reinterpret_cast<const char *>(raw + record + 24));
    for (int i = 0; i < 3; i++) {
        // Three capacities at 280, 288 and 296, then three rates at 304, 312 and 320, all 8-byte
        // doubles.
        EXPECT_EQ(capacities[i], f64(record + 280 + 8 * i));
        EXPECT_EQ(rates[i], f64(record + 304 + 8 * i));
    }
    EXPECT_STREQ("key", reinterpret_cast<const char *>(raw + record + 328));
    // The key field at 328 ends at 584, so one record is 584 bytes and slot 1 begins at 8 + 584;
    // its magic is still zero.
    EXPECT_EQ(0, std::memcmp(raw + record + 584, "\0\0\0\0", 4));  // slot 1 untouched

    // The counter entries follow the 124 records: 8 + 124 × 584 = 72424.
    const size_t entry = 72424;
    EXPECT_STREQ("svc", reinterpret_cast<const char *>(raw + entry));
    // The in-use byte sits 36 bytes after the entry's 256-byte name field.
    EXPECT_EQ(1, raw[entry + 256 + 9 * 4]);  // in use
}

TEST_F(SettingsStore, AddingAnExistingRecordIsRefusedAndUpdateChangesIt) {
    ASSERT_EQ(0, add(nullptr, kDefault, 100, 10, 0, 1, 1, "old-key"));
    // For the default type, null and "" are the same layer, so this second add collides with the
    // first and is refused with -2.
    EXPECT_EQ(-2, add("", kDefault, 200, 20));
    vorn_settings_t *record = vorn_settings_get(kDefault, "", nullptr);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(100u, record->value);
    EXPECT_EQ(10u, record->timestamp);
    EXPECT_EQ(1, store_count());

    const double capacities[3] = {7, 8, 9};
    const double rates[3] = {1, 2, 3};
    // A null layer on update also targets the default record, and a null key leaves the stored key
    // alone.
    ASSERT_EQ(0, vorn_settings_update(nullptr, kDefault, 300, VORN_SETTINGS_FLAG_OVERRIDE, 30, 90, capacities, rates,
                                      nullptr));
    EXPECT_EQ(300u, record->value);
    EXPECT_EQ(VORN_SETTINGS_FLAG_OVERRIDE, record->flags);
    EXPECT_EQ(30u, record->timestamp);
    EXPECT_EQ(90u, record->ttl);
    EXPECT_EQ(8, record->bucket_capacity[1]);
    EXPECT_EQ(3, record->bucket_rate[2]);
    EXPECT_STREQ("old-key", record->signature_key);  // no key given: kept
    EXPECT_EQ(kDefault, record->type);
    EXPECT_STREQ("", record->layer);

    ASSERT_EQ(0, vorn_settings_update("", kDefault, 300, 0, 30, 90, capacities, rates, "k2"));
    EXPECT_STREQ("k2", record->signature_key);
    // A new key overwrites the whole field, so no bytes of "old-key" remain after the 2-byte key
    // and its terminator.
    EXPECT_EQ(0, std::memcmp(record->signature_key + 3, std::string(253, '\0').data(), 253));  // no stale tail

    // Update never creates a record: a missing one gives -2.
    EXPECT_EQ(-2, vorn_settings_update("other", kLayer, 1, 0, 0, 0, capacities, rates, nullptr));
}

TEST_F(SettingsStore, LookupsMatchTypeAndLayer) {
    ASSERT_EQ(0, add(nullptr, kDefault, 1));
    ASSERT_EQ(0, add("alpha", kLayer, 2));
    ASSERT_EQ(0, add("beta", kLayer, 3));

    EXPECT_EQ(2u, vorn_settings_get(kLayer, "alpha", nullptr)->value);
    EXPECT_EQ(3u, vorn_settings_get(kLayer, "beta", nullptr)->value);
    // A null layer matches any record of the type, and the first one added wins.
    EXPECT_EQ(2u, vorn_settings_get(kLayer, nullptr, nullptr)->value);  // no layer: the first of the type
    EXPECT_EQ(nullptr, vorn_settings_get(kLayer, "gamma", nullptr));
    EXPECT_EQ(nullptr, vorn_settings_get(kDefault, "alpha", nullptr));

    EXPECT_EQ(3u, vorn_settings_get_layer_sample_rate("beta")->value);
    // The layer sample-rate lookup falls back to the default record when the service has no record
    // of its own.
    EXPECT_EQ(1u, vorn_settings_get_layer_sample_rate("gamma")->value);
    EXPECT_EQ(1u, vorn_settings_get_layer_sample_rate(nullptr)->value);

    // A layer record without a layer name is its own record, not "any service".
    ASSERT_EQ(0, add(nullptr, kLayer, 4));
    // The nameless layer record is stored under "" and leaves "alpha" as it was.
    EXPECT_EQ(4u, vorn_settings_get(kLayer, "", nullptr)->value);
    EXPECT_EQ(2u, vorn_settings_get(kLayer, "alpha", nullptr)->value);
}

TEST_F(SettingsStore, DeletedRecordIsGoneAndReAddingTakesANewSlot) {
    ASSERT_EQ(0, add("alpha", kLayer, 5, 10, 0, 4, 2));
    vorn_settings_t *first = vorn_settings_get(kLayer, "alpha", nullptr);
    ASSERT_NE(nullptr, first);

    // Deletion stamps the record with the current time; the two bounds bracket that time.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(0, vorn_settings_delete(kLayer, "alpha"));
    EXPECT_EQ(nullptr, vorn_settings_get(kLayer, "alpha", nullptr));
    // A deleted record keeps its slot but loses its type, is flagged invalid and has its buckets
    // zeroed.
    EXPECT_EQ(0, first->type);
    EXPECT_EQ(VORN_SETTINGS_FLAG_INVALID, first->flags);
    EXPECT_GE(first->timestamp, before);
    EXPECT_LE(first->timestamp, static_cast<uint32_t>(std::time(nullptr)));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(0, first->bucket_capacity[i]);
        EXPECT_EQ(0, first->bucket_rate[i]);
    }
    // get_value reports a deleted record with -1, and deleting it again finds nothing and gives
    // -2.
    EXPECT_EQ(-1, vorn_settings_get_value(first, nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, vorn_settings_delete(kLayer, "alpha"));

    ASSERT_EQ(0, add("alpha", kLayer, 6));
    vorn_settings_t *second = vorn_settings_get(kLayer, "alpha", nullptr);
    // The re-add takes fresh slot 1, not deleted slot 0, because deleted slots are reused only
    // when no fresh slot is left, as `FullStore` shows.
    EXPECT_EQ(1, slot_of(second));
    EXPECT_EQ(2, store_count());
}

// Fills every record slot with a record named "svc<i>" whose value is i, so that the next add must
// reuse a deleted slot or fail.
class FullStore : public FreshStore {
  protected:
    void SetUp() override {
        FreshStore::SetUp();
        for (int i = 0; i < VORN_SETTINGS_MAX_RECORDS; i++)
            ASSERT_EQ(0, add(name(i).c_str(), kLayer, static_cast<uint32_t>(i)));
    }
    static std::string name(int i) { return "svc" + std::to_string(i); }
    // Deletes the record, then overwrites its deletion time so the test controls which slot counts
    // as oldest.
    void delete_at(int slot, uint32_t when) {
        ASSERT_EQ(0, vorn_settings_delete(kLayer, name(slot).c_str()));
        block_->records[slot].timestamp = when;
    }
    // Gives -1 when the add is refused, or else the slot the new record landed in.
    static int added_slot(const char *layer) {
        if (add(layer, kLayer) != 0) return -1;
        return slot_of(vorn_settings_get(kLayer, layer, nullptr));
    }
};

TEST_F(FullStore, RefusesWithoutDeletedSlot) {
    EXPECT_EQ(124, store_count());
    // A full store with no deleted slot refuses the add and leaves the existing records in place.
    EXPECT_EQ(-2, add("one-more", kLayer));
    EXPECT_EQ(nullptr, vorn_settings_get(kLayer, "one-more", nullptr));
    EXPECT_EQ(123u, vorn_settings_get(kLayer, "svc123", nullptr)->value);
}

TEST_F(FullStore, ReusesTheOldestDeletedSlot) {
    delete_at(10, 500);
    delete_at(20, 300);
    delete_at(30, 400);
    // Slots go in order of deletion time: 20 (300), then 30 (400), then 10 (500), and then the
    // adds fail.
    EXPECT_EQ(20, added_slot("new-a"));
    EXPECT_EQ(30, added_slot("new-b"));
    EXPECT_EQ(10, added_slot("new-c"));
    EXPECT_EQ(-1, added_slot("new-d"));
    EXPECT_EQ(124, store_count());
}

TEST_F(FullStore, SlotWithoutDeletionTimeGivesWayToALaterOne) {
    delete_at(5, 0);
    delete_at(7, 900);
    // Slot 5 has a deletion time of 0, yet slot 7 with 900 is chosen first, so a zero time is not
    // treated as the oldest.
    EXPECT_EQ(7, added_slot("new"));
}

TEST_F(SettingsStore, LayerAdditionCanMarkTheDefaultRecordChanged) {
    // The last argument asks to move the default record's timestamp; with no default record the
    // add still succeeds.
    ASSERT_EQ(0, add("early", kLayer, 1, 50, 1));  // no default record yet: nothing to mark
    ASSERT_EQ(0, add(nullptr, kDefault, 1, 100));
    vorn_settings_t *default_record = vorn_settings_get(kDefault, "", nullptr);

    ASSERT_EQ(0, add("quiet", kLayer, 1, 200, 0));
    EXPECT_EQ(100u, default_record->timestamp);
    ASSERT_EQ(0, add("loud", kLayer, 1, 300, 1));
    EXPECT_EQ(300u, default_record->timestamp);
    EXPECT_EQ(300u, vorn_settings_get(kLayer, "loud", nullptr)->timestamp);
}

TEST_F(SettingsStore, LongNamesAreCutAndStillFound) {
    const std::string long_name(300, 'n');
    const std::string long_key(400, 'k');
    // Layer names and keys are cut to 255 characters plus a terminator to fit their 256-byte
    // fields.
    ASSERT_EQ(0, add(long_name.c_str(), kLayer, 7, 0, 0, 0, 0, long_key.c_str()));
    vorn_settings_t *record = vorn_settings_get(kLayer, long_name.c_str(), nullptr);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(std::string(255, 'n'), record->layer);
    EXPECT_EQ(std::string(255, 'k'), record->signature_key);
    // The lookup cuts the name the same way, so the 300-character name matches the stored
    // 255-character one.
    EXPECT_EQ(-2, add(long_name.c_str(), kLayer, 8));  // same name, not a second record
    EXPECT_EQ(1, store_count());

    ASSERT_EQ(0, vorn_settings_update(long_name.c_str(), kLayer, 9, 0, 0, 0, nullptr, nullptr, long_key.c_str()));
    EXPECT_EQ(9u, record->value);
    // An update with a long key also keeps the terminator in the last byte.
    EXPECT_EQ('\0', record->signature_key[255]);

    vorn_layer_entry_t *entry = vorn_settings_entry_layer_get(long_name.c_str());
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(std::string(255, 'n'), entry->layer);
    // The counter entry's name is cut to the same length, and a repeat lookup returns the same
    // entry.
    EXPECT_EQ(entry, vorn_settings_entry_layer_get(long_name.c_str()));
}

TEST_F(SettingsStore, GetValueValidatesTheRecord) {
    // A stack record that never enters the store, checked only for magic, flags and value.
    vorn_settings_t record{};
    std::memcpy(record.magic, "nrov", 4);
    record.value = 1000000;
    record.flags = VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS;
    record.timestamp = 77;

    LogCapture log;
    uint32_t value = 0, timestamp = 0;
    uint16_t flags = 0;
    ASSERT_EQ(0, vorn_settings_get_value(&record, &value, &flags, &timestamp));
    EXPECT_EQ(1000000u, value);
    EXPECT_EQ(record.flags, flags);
    EXPECT_EQ(77u, timestamp);
    // Null output pointers are allowed; each successful call logs one line at the high level.
    EXPECT_EQ(0, vorn_settings_get_value(&record, &value, nullptr, nullptr));
    ASSERT_EQ(2u, log.with("vorn_settings_get_value: flags=14 value=1000000 => 0").size());
    EXPECT_EQ(VORN_DEBUG_HIGH, log.with("vorn_settings_get_value: flags=14 value=1000000 => 0")[0].level);

    struct Case {
        const char *what;
        void (*spoil)(vorn_settings_t &);
        int result;
        const char *message;
    };
    const Case cases[] = {
        {"magic", [](vorn_settings_t &r) { std::memcpy(r.magic, "abcd", 4); }, -2,
         "vorn_settings_get_value: Invalid magic 0x64636261 => -2"},
        {"deleted", [](vorn_settings_t &r) { r.flags |= VORN_SETTINGS_FLAG_INVALID; }, -1,
         "vorn_settings_get_value: Flagged invalid => -1"},
        {"value", [](vorn_settings_t &r) { r.value = 1000001; }, -2,
         "vorn_settings_get_value: Invalid value 1000001 => -2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vorn_settings_t spoilt = record;
        c.spoil(spoilt);
        log.clear();
        value = 12345;
        EXPECT_EQ(c.result, vorn_settings_get_value(&spoilt, &value, nullptr, nullptr));
        EXPECT_EQ(12345u, value);
        auto lines = log.with(c.message);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(VORN_DEBUG_MEDIUM, lines[0].level);
    }
    EXPECT_EQ(-2, vorn_settings_get_value(nullptr, &value, nullptr, nullptr));
}

TEST_F(SettingsStore, CounterEntriesAreClaimedPerService) {
    // A null or empty name gives the default service's entry, which here is the first in the
    // array.
    vorn_layer_entry_t *default_entry = vorn_settings_entry_layer_get(nullptr);
    ASSERT_NE(nullptr, default_entry);
    EXPECT_EQ(default_entry, vorn_settings_entry_layer_get(""));
    EXPECT_EQ(block_->layers, default_entry);

    // A free entry with stale counters comes back clean.
    block_->layers[1].request_count = 99;
    block_->layers[1].last_sample_source = 5;
    vorn_layer_entry_t *entry = vorn_settings_entry_layer_get("svc");
    ASSERT_EQ(&block_->layers[1], entry);
    EXPECT_STREQ("svc", entry->layer);
    EXPECT_EQ(1, entry->in_use);
    EXPECT_EQ(0, entry->request_count);
    EXPECT_EQ(0, entry->last_sample_source);
    EXPECT_EQ(entry, vorn_settings_entry_layer_get("svc"));

    __atomic_add_fetch(&entry->sample_count, 3, __ATOMIC_RELAXED);
    // Destroying frees the entry and clears its name and counters.
    _vorn_settings_entry_layer_destroy(entry);
    EXPECT_EQ(0, entry->in_use);
    EXPECT_EQ(0, entry->sample_count);
    EXPECT_STREQ("", entry->layer);

    __atomic_add_fetch(&default_entry->request_count, 1, __ATOMIC_RELAXED);
    // The default service's entry is left in use with its counts by destroy.
    _vorn_settings_entry_layer_destroy(default_entry);  // the default service's entry stays
    EXPECT_EQ(1, default_entry->in_use);
    EXPECT_EQ(1, default_entry->request_count);

    // wr_init frees every entry, the default one included.
    EXPECT_EQ(0, vorn_settings_wr_init());
    for (const vorn_layer_entry_t &e : block_->layers) EXPECT_EQ(0, e.in_use);
}

// A service's entry, once found, is looked up again without the lock; that
// must not hand out the slot after it was cleared, whoever reuses it.
TEST_F(SettingsStore, ClearedEntryIsNotHandedOutAgain) {
    // Each case clears the entry that "svc" has in a different way before "svc" is looked up
    // again.
    struct Case {
        const char *how;
        void (*clear)(vorn_settings_store_t *block, vorn_layer_entry_t *entry);
    };
    const Case cases[] = {
        {"destroyed",
         [](vorn_settings_store_t *, vorn_layer_entry_t *entry) { _vorn_settings_entry_layer_destroy(entry); }},
        {"record deleted",
         [](vorn_settings_store_t *, vorn_layer_entry_t *) { ASSERT_EQ(0, vorn_settings_delete(kLayer, "svc")); }},
        {"counters reset",
         [](vorn_settings_store_t *, vorn_layer_entry_t *) { ASSERT_EQ(0, vorn_settings_wr_init()); }},
        // What another process sharing the block does, unseen by this one.
        {"taken by another process",
         [](vorn_settings_store_t *, vorn_layer_entry_t *entry) {
             // Another process reusing the slot under a new name: this process gets no notice, so
             // the lookup must check the name.
             std::memset(entry, 0, sizeof(*entry));
             std::strcpy(entry->layer, "elsewhere");
             entry->in_use = 1;
         }},
        {"block replaced",
         [](vorn_settings_store_t *block, vorn_layer_entry_t *) {
             // Re-attaching the zeroed block as if it had been replaced.
             std::memset(block->layers, 0, sizeof(block->layers));
             _vorn_settings_set_shmaddr(block);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_EQ(0, add("svc", kLayer));
        vorn_layer_entry_t *entry = vorn_settings_entry_layer_get("svc");
        ASSERT_NE(nullptr, entry);
        ASSERT_EQ(entry, vorn_settings_entry_layer_get("svc"));
        c.clear(block_.get(), entry);
        // "other" is claimed first so that it could take the cleared slot; "svc" must then get a
        // separate entry under its own name.
        vorn_layer_entry_t *other = vorn_settings_entry_layer_get("other");
        vorn_layer_entry_t *again = vorn_settings_entry_layer_get("svc");
        ASSERT_NE(nullptr, again);
        EXPECT_STREQ("svc", again->layer);
        EXPECT_EQ(1, again->in_use);
        EXPECT_NE(other, again);
        EXPECT_EQ(again, vorn_settings_entry_layer_get("svc"));
        // Clean for the next case.
        vorn_settings_delete(kLayer, "svc");
        std::memset(block_->layers, 0, sizeof(block_->layers));
        _vorn_settings_set_shmaddr(block_.get());
    }
}

TEST_F(SettingsStore, DeletingARecordClearsItsServiceCounters) {
    ASSERT_EQ(0, add("svc", kLayer));
    vorn_layer_entry_t *entry = vorn_settings_entry_layer_get("svc");
    vorn_layer_entry_t *other = vorn_settings_entry_layer_get("other");
    __atomic_add_fetch(&entry->trace_count, 2, __ATOMIC_RELAXED);
    __atomic_add_fetch(&other->trace_count, 2, __ATOMIC_RELAXED);
    ASSERT_EQ(0, vorn_settings_delete(kLayer, "svc"));
    // Deleting the record frees only that service's entry; the counts of "other" stay.
    EXPECT_EQ(0, entry->in_use);
    EXPECT_EQ(0, entry->trace_count);
    EXPECT_EQ(2, other->trace_count);
}

TEST_F(SettingsStore, AtMost124ServicesGetCounters) {
    // Claims one entry per possible service until the entry table is full.
    for (int i = 0; i < VORN_SETTINGS_MAX_LAYERS; i++)
        ASSERT_NE(nullptr, vorn_settings_entry_layer_get(("svc" + std::to_string(i)).c_str())) << i;
    LogCapture log;
    EXPECT_EQ(nullptr, vorn_settings_entry_layer_get("svc-too-many"));
    // `warned_at` accepts the error level on the first warning in the process and the medium level
    // afterwards.
    EXPECT_TRUE(
        warned_at(log.with("Failed to allocate a bucket - rate limiting inoperative for service svc-too-many\n"),
                  VORN_DEBUG_ERROR));
    vorn_layer_entry_t *known = vorn_settings_entry_layer_get("svc7");
    ASSERT_NE(nullptr, known);

    _vorn_settings_entry_layer_destroy(known);
    // An entry freed by destroy goes to the service that was refused before.
    EXPECT_EQ(known, vorn_settings_entry_layer_get("svc-too-many"));
}

// Racing writers must neither add a record twice nor share a slot, and racing
// first sightings of a service must claim one counter entry between them.
TEST_F(SettingsStore, ConcurrentAdditionsAndClaimsStayUnique) {
    // Four threads add and claim the same 30 names, so every name is contended by all four.
    const int kThreads = 4, kNames = 30;
    std::vector<int> added(kThreads, 0);
    std::vector<std::vector<vorn_layer_entry_t *>> entries(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; i++) {
                std::string name = "svc" + std::to_string(i);
                if (add(name.c_str(), kLayer, static_cast<uint32_t>(i)) == 0) added[t]++;
                entries[t].push_back(vorn_settings_entry_layer_get(name.c_str()));
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    int total = 0;
    for (int n : added) total += n;
    // Exactly one add per name succeeds across all threads, and no duplicates or extra slots
    // appear.
    EXPECT_EQ(kNames, total);
    EXPECT_EQ(kNames, store_count());
    for (int i = 0; i < kNames; i++) {
        std::string name = "svc" + std::to_string(i);
        EXPECT_EQ(static_cast<uint32_t>(i), vorn_settings_get(kLayer, name.c_str(), nullptr)->value);
        // Every thread got the same entry for a name, so racing first sightings claimed one entry
        // between them.
        for (int t = 1; t < kThreads; t++) EXPECT_EQ(entries[0][i], entries[t][i]) << name;
    }
    int in_use = 0;
    for (const vorn_layer_entry_t &e : block_->layers) in_use += e.in_use;
    // Exactly 30 entries are in use, so no claim was lost or doubled.
    EXPECT_EQ(kNames, in_use);
}

TEST(SettingsStoreDeathTest, DestroyingNoEntryAsserts) {
    // The expected message follows the form of the C library's assert output for the `entry`
    // check.
    EXPECT_DEATH(_vorn_settings_entry_layer_destroy(nullptr), "Assertion `entry' failed.");
}

}  // namespace
