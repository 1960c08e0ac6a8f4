// Turns the collector's list of sampling settings into store records and keeps the process's
// settings store in step with it, besides dumping that store for diagnostics. update reads the
// store through getCurrentSettings and keys both sides by type and layer, the first of each key
// winning. It then deletes, rewrites and adds records through the store's calls, in that order.
// Each received setting is converted by setting_scribe2vorn, which clamps the value and the bucket
// parameters. deleteTimedOut removes records whose ttl has run out since their last timestamp, so
// a record lives only while updates keep refreshing it. The public reads and writes return early
// when open_ is false.
#define VORN_LOG_UNIT "VornSettingsManager"
#include "sampling/remote_settings_private.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vorn/bson.h"
#include "vorn/debug.h"

namespace wire = collector::thrift;

namespace {

// A record's identity in the store: type, then layer bytes.
using Key = std::pair<uint16_t, std::string>;
using Keyed = std::map<Key, vorn_settings_t>;

// Builds the std::string from the NUL-terminated layer field, so two records with the same type
// and layer text map to one key whatever bytes follow the terminator.
Key key_of(const vorn_settings_t &record) {
    return {record.type, std::string(record.layer)};
}

// Slots left by deletions carry the INVALID flag and so fail here, as does any record whose first
// four bytes are not VORN_SETTINGS_MAGIC.
bool is_valid(const vorn_settings_t &record) {
    return std::memcmp(record.magic, VORN_SETTINGS_MAGIC, 4) == 0 && !(record.flags & VORN_SETTINGS_FLAG_INVALID);
}

// One line per record at VORN_DEBUG_HIGH; the integer fields are cast to int to match their %d
// conversions.
void log_record(const vorn_settings_t &r) {
    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH,
             "\ttype:%d\tflags:%d\ttimestamp:%d\tvalue:%d\tlayer:%s\tttl:%d\tbucket\tcapacity/rate:%f/%f"
             "\trelaxed-capacity/rate:%f/%f\tstrict-capacity/rate:%f/%f",
             r.type, r.flags, static_cast<int>(r.timestamp), static_cast<int>(r.value), r.layer,
             static_cast<int>(r.ttl), r.bucket_capacity[0], r.bucket_rate[0], r.bucket_capacity[1], r.bucket_rate[1],
             r.bucket_capacity[2], r.bucket_rate[2]);
}

// Logs the old record a beside the new record b, field by field, for the records that update
// rewrites.
void log_change(const vorn_settings_t &a, const vorn_settings_t &b) {
    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH,
             "\ttype:%d -> %d\tflags:%d -> %d\ttimestamp:%d -> %d\tvalue:%d -> %d\tlayer:%s -> %s\tttl:%d -> %d"
             "\tbucket capacity/rate:%f/%f -> %f/%f\trelaxed-capacity/rate:%f/%f -> %f/%f"
             "\tstrict-capacity/rate:%f/%f -> %f/%f",
             a.type, b.type, a.flags, b.flags, static_cast<int>(a.timestamp), static_cast<int>(b.timestamp),
             static_cast<int>(a.value), static_cast<int>(b.value), a.layer, b.layer, static_cast<int>(a.ttl),
             static_cast<int>(b.ttl), a.bucket_capacity[0], a.bucket_rate[0], b.bucket_capacity[0], b.bucket_rate[0],
             a.bucket_capacity[1], a.bucket_rate[1], b.bucket_capacity[1], b.bucket_rate[1], a.bucket_capacity[2],
             a.bucket_rate[2], b.bucket_capacity[2], b.bucket_rate[2]);
}

// A bucket argument is an 8-byte little-endian IEEE double. Anything else
// counts as missing: copying 8 bytes out of a shorter value would read past it.
double bucket_argument(const VornSettingsManager2::Arguments &arguments, const char *name) {
    std::string bytes;
    // A missing name and a value of any other length both give 0.0; a 4-byte value, for example,
    // is refused rather than padded.
    if (!VornSettingsManager2::getSettingArgumentValue(arguments, name, bytes) || bytes.size() != sizeof(double))
        return 0.0;
    unsigned char raw[sizeof(double)];
    // Copied into unsigned storage byte by byte, so the result does not depend on whether char is
    // signed.
    for (size_t i = 0; i < sizeof raw; i++) raw[i] = static_cast<unsigned char>(bytes[i]);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Reverses the eight bytes on big-endian hosts, turning the little-endian wire order into host
    // order before the bits are read as a double.
    for (size_t i = 0; i < sizeof raw / 2; i++) std::swap(raw[i], raw[sizeof raw - 1 - i]);
#endif
    double value;
    // memcpy reinterprets the bytes without the aliasing trouble that a pointer cast would bring.
    std::memcpy(&value, raw, sizeof value);
    return value;
}

}  // namespace

// open() runs once, here, and its result is kept in open_, which the later methods check; text_ is
// only stored.
VornSettingsManager2::VornSettingsManager2(std::string text) : text_(std::move(text)) {
    open_ = open();
}

// The return code of vorn_settings_wr_init is dropped, so open_ ends up true even when that call
// could not take the store lock.
bool VornSettingsManager2::open() {
    vorn_settings_wr_init();
    return true;
}

// Splits on commas and ORs in the bit of each piece that equals a name exactly: case-sensitive, no
// trimming, unknown pieces ignored. Example: "SAMPLE_START,TRIGGER_TRACE" gives both bits, "
// SAMPLE_START" gives none, and "" gives 0.
uint16_t VornSettingsManager2::flags_str2bin(const std::string &text) {
    static const struct {
        const char *name;
        uint16_t bit;
    } names[] = {{"OVERRIDE", VORN_SETTINGS_FLAG_OVERRIDE},
                 {"SAMPLE_START", VORN_SETTINGS_FLAG_SAMPLE_START},
                 {"SAMPLE_THROUGH", VORN_SETTINGS_FLAG_SAMPLE_THROUGH},
                 {"SAMPLE_THROUGH_ALWAYS", VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS},
                 {"TRIGGER_TRACE", VORN_SETTINGS_FLAG_TRIGGER_TRACE}};
    uint16_t flags = 0;
    size_t start = 0;
    // Using <= lets the empty piece after a trailing comma be read; each turn moves start past the
    // comma found, so the loop ends once start passes the end.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(start, comma - start);
        for (const auto &n : names)
            if (piece == n.name) flags |= n.bit;
        start = comma + 1;
    }
    return flags;
}

bool VornSettingsManager2::cmp_keys(const vorn_settings_t &a, const vorn_settings_t &b) {
    return key_of(a) < key_of(b);
}

// On a miss value_out is left as it was, so callers must go by the return value, not by the
// string.
bool VornSettingsManager2::getSettingArgumentValue(const Arguments &arguments, const std::string &name,
                                                   std::string &value_out) {
    auto it = arguments.find(name);
    if (it == arguments.end()) return false;
    value_out = it->second;
    return true;
}

int VornSettingsManager2::setting_scribe2vorn(const wire::VornSetting &setting, vorn_settings_t &record) {
    // Zeroing first leaves timestamp, an absent signature key and all unused bytes at zero. It
    // also keeps the last byte of each name NUL, because the strncpy calls below copy at most
    // VORN_SETTINGS_NAME_SIZE - 1 characters.
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.magic, VORN_SETTINGS_MAGIC, 4);
    record.type = static_cast<uint16_t>(setting.type);
    record.flags = flags_str2bin(setting.flags);
    // A TTL below zero has run out already; cut to 32 bits it would instead
    // keep the record for ever.
    record.ttl = setting.ttl < 0 ? 0 : static_cast<uint32_t>(setting.ttl);
    std::strncpy(record.layer, setting.layer.c_str(), VORN_SETTINGS_NAME_SIZE - 1);

    // Kept in 64 bits until clamped: values above VORN_SETTINGS_MAX_VALUE become the max and
    // negative ones 0, each case warning only once, so the uint32_t cast below cannot wrap.
    int64_t value = setting.value;
    if (value > VORN_SETTINGS_MAX_VALUE) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "Invalid sample rate received: %lld. Using value %d instead.", static_cast<long long>(value),
                      VORN_SETTINGS_MAX_VALUE);
        value = VORN_SETTINGS_MAX_VALUE;
    } else if (value < 0) {
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "Invalid sample rate received: %lld. Using value %d instead.", static_cast<long long>(value), 0);
        value = 0;
    }
    record.value = static_cast<uint32_t>(value);

    const Arguments &args = setting.arguments;
    // The six bucket parameters fill three capacity/rate pairs: index 0 the plain bucket, 1 the
    // relaxed trigger bucket and 2 the strict one, as the log and warning texts name them.
    record.bucket_capacity[0] = bucket_argument(args, "BucketCapacity");
    record.bucket_rate[0] = bucket_argument(args, "BucketRate");
    record.bucket_capacity[1] = bucket_argument(args, "TriggerRelaxedBucketCapacity");
    record.bucket_rate[1] = bucket_argument(args, "TriggerRelaxedBucketRate");
    record.bucket_capacity[2] = bucket_argument(args, "TriggerStrictBucketCapacity");
    record.bucket_rate[2] = bucket_argument(args, "TriggerStrictBucketRate");
    std::string key;
    if (getSettingArgumentValue(args, "SignatureKey", key))
        std::strncpy(record.signature_key, key.c_str(), VORN_SETTINGS_NAME_SIZE - 1);

    // Each parameter warns once on its own, then quietly.
    static std::atomic<bool> warned[6];
    // Pointers into record let the loop clamp each parameter in place; the order of these entries
    // must stay in step with warned[], which is indexed by position.
    const struct {
        double *value;
        const char *message;
    } checks[] = {
        {&record.bucket_capacity[0], "Invalid bucket capacity received: %d. Using value %d instead."},
        {&record.bucket_rate[0], "Invalid bucket rate received: %d. Using value %d instead."},
        {&record.bucket_capacity[1], "Invalid relaxed bucket capacity received: %d. Using value %d instead."},
        {&record.bucket_rate[1], "Invalid relaxed bucket rate received: %d. Using value %d instead."},
        {&record.bucket_capacity[2], "Invalid strict bucket capacity received: %d. Using value %d instead."},
        {&record.bucket_rate[2], "Invalid strict bucket rate received: %d. Using value %d instead."},
    };
    for (size_t i = 0; i < sizeof checks / sizeof checks[0]; i++) {
        double value = *checks[i].value;
        // NaN compares false with everything: a bucket would never refill
        // or empty predictably, so it is refused like a negative value.
        if (!(value < 0) && !std::isnan(value)) continue;
        // exchange returns the previous flag, so only the first bad value of each parameter in the
        // process logs at WARNING; later ones, from any thread, drop to MEDIUM.
        int level = warned[i].exchange(true) ? VORN_DEBUG_MEDIUM : VORN_DEBUG_WARNING;
        // Shown as an int like the other messages; huge values must not
        // overflow the conversion.
        int shown = std::isnan(value) ? 0 : static_cast<int>(std::max(value, static_cast<double>(INT_MIN)));
        // The logged pair is the shown value and its replacement 0: a rate of -2.5 is logged as -2
        // and -1e300 as INT_MIN, and both are then stored as 0.
        VORN_LOG(VORN_MODULE_SETTINGS, level, checks[i].message, shown, 0);
        *checks[i].value = 0;
    }
    // Always 0: bad input is clamped or replaced rather than refused.
    return 0;
}

// Appends to out rather than replacing its contents. Each slot is copied from the array that
// vorn_settings_inspect returns; deleted slots, wrong magic, and types 0 and 1 are left out.
int VornSettingsManager2::getCurrentSettings(std::vector<vorn_settings_t> &out) {
    if (!open_) return -1;
    uint8_t count = 0;
    vorn_settings_t *records = vorn_settings_inspect(nullptr, nullptr, nullptr, &count);
    if (!records) {
        std::printf("toVornSettings() error: vorn_settings_inspect returned NULL\n");
        return -1;
    }
    for (unsigned i = 0; i < count; i++) {
        vorn_settings_t copy = records[i];
        if (is_valid(copy) && copy.type > 1) out.push_back(copy);
    }
    return 0;
}

int64_t VornSettingsManager2::latestTimestamp(const char *layer) {
    if (!open_) return -1;
    uint8_t count = 0;
    vorn_settings_t *records = vorn_settings_inspect(nullptr, nullptr, nullptr, &count);
    if (!records) {
        std::printf("Error: vorn_settings_inspect returned NULL\n");
        return -1;
    }
    int64_t latest = 0;
    for (unsigned i = 0; i < count; i++) {
        const vorn_settings_t &r = records[i];
        // A null layer takes every valid record; otherwise names are compared up to
        // VORN_SETTINGS_NAME_SIZE bytes. Unlike getCurrentSettings, types 0 and 1 count here.
        if (!is_valid(r) || (layer && std::strncmp(r.layer, layer, VORN_SETTINGS_NAME_SIZE) != 0)) continue;
        if (r.timestamp > latest) latest = r.timestamp;
    }
    return latest;
}

void VornSettingsManager2::update(const std::vector<wire::VornSetting> &settings, Arguments &config) {
    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_LOW, "Got %d remote settings from the collector to update",
             static_cast<int>(settings.size()));
    if (!open_) {
        VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_WARNING, "VornSettingsManager2 not open, ignoring updates");
        return;
    }
    // An empty answer is no reason to drop what we have.
    if (settings.empty()) {
        VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_WARNING, "VornSettingsManager2: ignoring empty settings array");
        return;
    }

    std::vector<vorn_settings_t> current_list;
    // Without the current list there is nothing to compare against, so the store is left
    // untouched.
    int rc = getCurrentSettings(current_list);
    if (rc != 0) {
        VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_LOW,
                 "VornSettings update: get current settings returned %d, skipping update", rc);
        return;
    }
    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH, "VornSettings update: local settings:");
    Keyed current;
    for (const vorn_settings_t &r : current_list) {
        log_record(r);
        // emplace keeps the first record of each key; a later duplicate is only logged and takes
        // no part in the comparison.
        if (!current.emplace(key_of(r), r).second)
            VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_LOW,
                     "VornSettings update: found current multiple settings of type %04x layer %s, ignoring duplicates",
                     r.type, r.layer);
    }

    // One timestamp for the whole batch: it becomes the timestamp of each record written below,
    // and deleteTimedOut later adds the ttl to it.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH, "VornSettings update: new settings:");
    Keyed received;
    for (const wire::VornSetting &setting : settings) {
        vorn_settings_t r;
        setting_scribe2vorn(setting, r);
        r.timestamp = now;
        // Taken from the first setting whose arguments are non-empty; once config holds anything,
        // later settings leave it alone.
        if (config.empty()) config.insert(setting.arguments.begin(), setting.arguments.end());
        log_record(r);
        if (!received.emplace(key_of(r), r).second)
            VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_LOW,
                     "VornSettings update: received multiple settings of type %04x layer %s, ignoring duplicates",
                     r.type, r.layer);
    }

    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH, "VornSettings update: deleted settings:");
    // Deletions run before additions because vorn_settings_add reuses slots marked deleted once
    // every slot is counted; vorn_settings_delete also clears the counter entry of the deleted
    // layer.
    for (const auto &[key, r] : current) {
        if (received.count(key)) continue;
        log_record(r);
        rc = vorn_settings_delete(r.type, r.layer);
        if (rc != 0)
            VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_ERROR, "Error deleting setting %u %s, returned %d", r.type,
                          r.layer, rc);
    }

    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH, "VornSettings update: updated settings:");
    for (const auto &[key, r] : received) {
        auto old = current.find(key);
        if (old == current.end()) continue;
        const vorn_settings_t &c = old->second;
        // Buckets and signature key are not compared. Every received record carries this call's
        // time, though, so the test fails and the record is rewritten unless its stored timestamp
        // is from this same second, and that rewrite also renews its ttl window.
        if (c.flags == r.flags && c.value == r.value && c.timestamp == r.timestamp && c.ttl == r.ttl) continue;
        log_change(c, r);
        rc = vorn_settings_update(r.layer, r.type, r.value, r.flags, r.timestamp, r.ttl, r.bucket_capacity,
                                  r.bucket_rate, r.signature_key);
        if (rc != 0)
            VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_ERROR, "Error updating setting %u %s, returned %d", r.type,
                          r.layer, rc);
    }

    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_HIGH, "VornSettings update: added settings:");
    // Collected first so that the loop knows which addition is last; std::map nodes do not move,
    // so the pointers stay valid.
    std::vector<const vorn_settings_t *> added;
    for (const auto &[key, r] : received)
        if (!current.count(key)) added.push_back(&r);
    for (size_t i = 0; i < added.size(); i++) {
        const vorn_settings_t &r = *added[i];
        log_record(r);
        // Only the last addition passes 1, so the default record's timestamp moves to now once per
        // batch rather than once per record; a batch with no additions leaves it alone.
        rc = vorn_settings_add(r.layer, r.type, r.value, r.flags, r.timestamp, r.ttl, r.bucket_capacity, r.bucket_rate,
                               r.signature_key, i + 1 == added.size() ? 1 : 0);
        if (rc != 0)
            VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_ERROR, "Error adding setting %u %s %s, returned %d", r.type,
                          r.layer, r.signature_key, rc);
    }
}

// Goes through getCurrentSettings, so it does nothing when not open and looks only at valid
// records of type 2 and above.
void VornSettingsManager2::deleteTimedOut(std::time_t now) {
    std::vector<vorn_settings_t> current;
    int rc = getCurrentSettings(current);
    if (rc != 0) {
        VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_LOW,
                 "VornSettings deleteTimedOut: get current settings returned %d, skipping deletion", rc);
        return;
    }
    const int64_t seconds = static_cast<int64_t>(now);
    for (const vorn_settings_t &r : current) {
        // Summed in 64 bits so that a timestamp near the top of uint32_t plus a large ttl cannot
        // wrap. Example: timestamp 1000 with ttl 120 is kept at now 1119 and deleted at 1120; a
        // ttl of 0 goes on the first call at or after its timestamp.
        if (static_cast<int64_t>(r.timestamp) + r.ttl > seconds) continue;
        VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_LOW, "VornSettings deleteTimedOut: deleting layer %s", r.layer);
        rc = vorn_settings_delete(r.type, r.layer);
        if (rc != 0)
            VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_ERROR, "Error deleting setting %u %s, returned %d", r.type,
                          r.layer, rc);
    }
}

// Empty when not open, when the store cannot be inspected, or when vorn_bson_buffer_finish yields
// no data.
std::string VornSettingsManager2::toBSON() {
    if (!open_) return {};
    char magic[4];
    uint16_t version = 0;
    uint8_t reserved = 0, count = 0;
    vorn_settings_t *records = vorn_settings_inspect(magic, &version, &reserved, &count);
    if (!records) {
        VORN_LOG_ONCE(VORN_MODULE_UNDEF, VORN_DEBUG_ERROR,
                      "VornSettingsManager2::toBSON error: vorn_settings_inspect returned NULL");
        return {};
    }
    uint32_t magic_word;
    // The four magic bytes are read as one word in host byte order, so the Magic number differs
    // between little- and big-endian hosts.
    std::memcpy(&magic_word, magic, sizeof magic_word);

    vorn_bson_buffer b;
    vorn_bson_buffer_init(&b);
    vorn_bson_append_bool(&b, "SettingsDump", 1);
    vorn_bson_append_long(&b, "Magic", magic_word);
    vorn_bson_append_long(&b, "Version", version);
    vorn_bson_append_long(&b, "Flags", reserved);
    vorn_bson_append_long(&b, "NumSettings", count);
    // Settings carries all count slots byte for byte, deleted ones included, because a deleted
    // slot stays counted until it is reused.
    vorn_bson_append_binary(&b, "Settings", 0, reinterpret_cast<const char *>(records),
                            static_cast<int>(count * sizeof(vorn_settings_t)));
    std::string out;
    const char *data = vorn_bson_buffer_finish(&b);
    // The length is read from the finished document itself.
    if (data) out.assign(data, static_cast<size_t>(vorn_bson_size_from_buffer(data)));
    vorn_bson_buffer_destroy(&b);
    return out;
}

// Lists every counted slot, valid or not, unlike getCurrentSettings; magic values are printed as
// numbers in host byte order.
void VornSettingsManager2::print() {
    if (!open_) {
        std::printf("VornSettingsManager2 not open, can't dump list");
        return;
    }
    char magic[4];
    uint16_t version = 0;
    uint8_t reserved = 0, count = 0;
    vorn_settings_t *records = vorn_settings_inspect(magic, &version, &reserved, &count);
    if (!records) {
        std::printf("Error: vorn_settings_inspect returned NULL\n");
        return;
    }
    uint32_t magic_word;
    std::memcpy(&magic_word, magic, sizeof magic_word);
    std::printf("Inspecting settings: magic %0u version %u flags %04x num %u\n", magic_word, version, reserved, count);
    for (unsigned i = 0; i < count; i++) {
        const vorn_settings_t &r = records[i];
        uint32_t record_magic;
        std::memcpy(&record_magic, r.magic, sizeof record_magic);
        std::printf("Setting %u for layer %s: magic %0u type %04x flags %04x value %u\n", i, r.layer, record_magic,
                    r.type, r.flags, r.value);
    }
}
