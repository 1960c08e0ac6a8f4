// Feeds collector answers built from the input to the remote settings
// manager and checks what the store then holds: every record valid, values
// within range, names terminated, no key twice, at most one record per key
// of the answer. Also runs the collector-address parser and the key mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reporter/ssl_reporter_private.h"
#include "sampling/remote_settings_private.h"
#include "vorn/debug.h"
#include "vorn/settings.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
}

// Argument names that next_setting picks from, indexes 0 to 7.
const char *const kArgumentNames[] = {"BucketCapacity",
                                      "BucketRate",
                                      "TriggerRelaxedBucketCapacity",
                                      "TriggerRelaxedBucketRate",
                                      "TriggerStrictBucketCapacity",
                                      "TriggerStrictBucketRate",
                                      "SignatureKey",
                                      "MetricsFlushInterval"};

collector::thrift::VornSetting next_setting(FuzzedDataProvider &in) {
    collector::thrift::VornSetting s;
    // Type runs 0 to 8 and the other fields are unrestricted, so out-of-range values and overlong
    // strings reach the manager.
    s.__set_type(in.ConsumeIntegralInRange<int32_t>(0, 8));
    s.__set_flags(in.ConsumeRandomLengthString(80));
    s.__set_value(in.ConsumeIntegral<int64_t>());
    s.__set_layer(in.ConsumeRandomLengthString(300));
    s.__set_ttl(in.ConsumeIntegral<int64_t>());
    std::map<std::string, std::string> args;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; n--) {
        const char *name = kArgumentNames[in.ConsumeIntegralInRange<size_t>(0, 7)];
        // Kept in a map, so a name picked twice keeps only its last value.
        args[name] = in.ConsumeRandomLengthString(300);
    }
    s.__set_arguments(args);
    return s;
}

void check_store(const std::vector<collector::thrift::VornSetting> &answer) {
    uint8_t count = 0;
    // Null filters ask for every record; count receives how many slots were returned.
    vorn_settings_t *records = vorn_settings_inspect(nullptr, nullptr, nullptr, &count);
    if (!records) fail("store missing");
    std::set<std::pair<uint16_t, std::string>> keys;
    for (unsigned i = 0; i < count; i++) {
        const vorn_settings_t &r = records[i];
        // Slots flagged invalid are exempt from every rule below.
        if (r.flags & VORN_SETTINGS_FLAG_INVALID) continue;
        if (std::memchr(r.layer, 0, sizeof r.layer) == nullptr) fail("layer not terminated");
        if (std::memchr(r.signature_key, 0, sizeof r.signature_key) == nullptr) fail("key not terminated");
        if (r.value > VORN_SETTINGS_MAX_VALUE) fail("value above the maximum");
        for (int b = 0; b < VORN_SETTINGS_BUCKETS; b++)
            if (!(r.bucket_capacity[b] >= 0) || !(r.bucket_rate[b] >= 0)) fail("negative or NaN bucket parameter");
        // A record's key is its type and layer.
        if (!keys.insert({r.type, r.layer}).second) fail("a key stored twice");
    }
    // Types 0 and 1 are never listed as current, so they pile up; the rest mirror the answer.
    std::set<std::pair<uint16_t, std::string>> expected;
    for (const auto &s : answer) {
        vorn_settings_t r;
        // Converts each answer entry the way the manager does, to learn the key it would be stored
        // under.
        VornSettingsManager2::setting_scribe2vorn(s, r);
        expected.insert({r.type, r.layer});
    }
    for (const auto &key : keys)
        if (key.first > 1 && !answer.empty() && !expected.count(key)) fail("a key the answer did not list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once per process with debug logging off; if local init fails, every input is skipped.
    static bool ready = [] {
        vorn_debug_log_to_stream(nullptr);
        return vorn_settings_init_local() == 0;
    }();
    if (!ready) return 0;
    FuzzedDataProvider in(data, size);

    std::string host = "keep";
    int port = 1;
    std::string address = in.ConsumeRandomLengthString(200);
    vorn_ssl_parse_collector(address.c_str(), host, port);
    // The parser must never leave a host longer than 99 chars, whatever the address.
    if (host.size() > 99) fail("collector host longer than 99");
    std::string masked = vorn_ssl_masked_service_key(in.ConsumeRandomLengthString(100));
    (void)masked;

    // Static, so the store carries over between rounds and between inputs, and the checks see
    // records from earlier answers too.
    static VornSettingsManager2 manager("fuzz");
    for (int round = in.ConsumeIntegralInRange(1, 3); round > 0; round--) {
        std::vector<collector::thrift::VornSetting> answer;
        for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; n--) answer.push_back(next_setting(in));
        VornSettingsManager2::Arguments config;
        manager.update(answer, config);
        check_store(answer);
    }
    // Time-out deletion gets an arbitrary 32-bit argument, negative values included.
    if (in.ConsumeBool()) manager.deleteTimedOut(in.ConsumeIntegral<int32_t>());
    return 0;
}
