/*
 * Checks how the per-service decision counters are written as BSON measurements and how each
 * export resets them. A fixture helper runs every settings appender in turn into one
 * "measurements" array, sharing a running index that each appender advances, then walks the
 * finished document back into Measurement values. Tests first make decisions through
 * vorn_tracing_decisions, so the store set up by DecisionTest holds counter entries. They then
 * compare element order, names, service tags and values, including a concurrent run where exports
 * race the decisions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "decision_fixture.h"
#include "vorn/bson.h"
#include "vorn/decisions.h"

namespace {

// One array element read back. key is the element's array key, which the tests expect to be the
// running index as text. has_service is set only when a tags object is present, so default-service
// elements keep false and an empty service. value stays -1 until a "value" field is read.
struct Measurement {
    std::string key, name, service;
    bool has_service;
    int value;
};

using Appender = int (*)(vorn_bson_buffer *, int *);

// Appenders in the order the metrics message writes them, each paired with the measurement name it
// should emit. The tests rely on this order: in an export with two entries, element i comes from
// appender i / 2, and the last two, rate and source, are the ones an export does not reset.
const std::pair<Appender, const char *> kAppenders[] = {
    {vorn_settings_append_request_count, "RequestCount"},
    {vorn_settings_append_token_bucket_exhaustion_count, "TokenBucketExhaustionCount"},
    {vorn_settings_append_trace_count, "TraceCount"},
    {vorn_settings_append_sample_count, "SampleCount"},
    {vorn_settings_append_through_count, "ThroughTraceCount"},
    {vorn_settings_append_through_ignored_count, "ThroughIgnoredCount"},
    {vorn_settings_append_triggered_count, "TriggeredCount"},
    {vorn_settings_append_sample_rate, "SampleRate"},
    {vorn_settings_append_sample_source, "SampleSource"},
};

class CounterExport : public DecisionTest {
  protected:
    // Runs all nine appenders into a "measurements" array, as the metrics
    // message does, and reads the elements back.
    std::vector<Measurement> export_all(int first_index = 0) {
        vorn_bson_buffer b;
        EXPECT_NE(nullptr, vorn_bson_buffer_init(&b));
        EXPECT_NE(nullptr, vorn_bson_append_start_array(&b, "measurements"));
        // The same index is passed to every appender, so numbering continues across appenders
        // instead of restarting; starting from first_index lets a test place the keys near a digit
        // boundary.
        int index = first_index;
        for (const auto &a : kAppenders) EXPECT_EQ(0, a.first(&b, &index));
        // Closes the array opened above; the buffer is finished before its document is iterated.
        EXPECT_NE(nullptr, vorn_bson_append_finish_object(&b));
        const char *doc = vorn_bson_buffer_finish(&b);

        std::vector<Measurement> out;
        vorn_bson_iterator top, arr, item, tag;
        vorn_bson_iterator_init(&top, doc);
        // The only top-level element is the array, so its sub-iterator yields one object per
        // measurement.
        EXPECT_EQ(VORN_BSON_ARRAY, vorn_bson_iterator_next(&top));
        vorn_bson_iterator_subiterator(&top, &arr);
        while (vorn_bson_iterator_next(&arr) == VORN_BSON_OBJECT) {
            Measurement m{vorn_bson_iterator_key(&arr), "", "", false, -1};
            vorn_bson_iterator_subiterator(&arr, &item);
            while (vorn_bson_iterator_next(&item)) {
                std::string k = vorn_bson_iterator_key(&item);
                if (k == "name") m.name = vorn_bson_iterator_string(&item);
                if (k == "value") {
                    // Counters, rate and source are all expected as BSON int.
                    EXPECT_EQ(VORN_BSON_INT, vorn_bson_iterator_type(&item));
                    m.value = vorn_bson_iterator_int(&item);
                }
                if (k == "tags") {
                    vorn_bson_iterator_subiterator(&item, &tag);
                    while (vorn_bson_iterator_next(&tag)) {
                        // Every tag must be the service tag, so a tags object carries nothing
                        // else.
                        EXPECT_STREQ("SN", vorn_bson_iterator_key(&tag));
                        m.has_service = true;
                        m.service = vorn_bson_iterator_string(&tag);
                    }
                }
            }
            out.push_back(m);
        }
        vorn_bson_buffer_destroy(&b);
        return out;
    }
};

TEST_F(CounterExport, OneElementPerCounterAndServiceWithARunningIndex) {
    add_record(TestRecord());
    vorn_decision_request_t request = ordinary_request();
    vorn_decision_result_t result;
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    request.service_name = "shop";
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));

    std::vector<Measurement> m = export_all();
    // Two service entries each get one element per appender: the default one, used by the decision
    // made before service_name is set, and "shop", used by the next two. That gives 9 × 2 = 18
    // elements, keyed 0 through 17.
    ASSERT_EQ(18u, m.size());
    for (size_t i = 0; i < m.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::to_string(i), m[i].key);
        // Elements come in pairs per appender, so i / 2 selects the expected name and i % 2 the
        // entry.
        EXPECT_STREQ(kAppenders[i / 2].second, m[i].name.c_str());
        // Store order: the default service claimed its entry first.
        EXPECT_EQ(i % 2 == 1, m[i].has_service);
        if (m[i].has_service) {
            EXPECT_EQ("shop", m[i].service);
        }
    }
    // Worked values: shop made two decisions, so its RequestCount and its TraceCount (index 5 =
    // appender 2, second entry) are both 2. Indexes 15 and 17 are shop's SampleRate and
    // SampleSource, which come from the default record.
    EXPECT_EQ(1, m[0].value);         // RequestCount, default service
    EXPECT_EQ(2, m[1].value);         // RequestCount, shop
    EXPECT_EQ(2, m[5].value);         // TraceCount, shop
    EXPECT_EQ(1000000, m[15].value);  // SampleRate, shop
    EXPECT_EQ(6, m[17].value);        // SampleSource, shop
}

TEST_F(CounterExport, CountsAreResetRateAndSourceKept) {
    add_record(TestRecord());
    vorn_decision_request_t request = ordinary_request();
    vorn_decision_result_t result;
    ASSERT_EQ(0, vorn_tracing_decisions(&request, &result));
    // The first export emits the counts from the single decision and resets them; its result is
    // not needed.
    export_all();

    std::vector<Measurement> m = export_all();
    ASSERT_EQ(9u, m.size());
    // After the reset the seven counts read zero, yet the entry still exports all nine elements,
    // with the last rate and source kept from the decision.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(0, m[i].value) << m[i].name;
    EXPECT_EQ(1000000, m[7].value);
    EXPECT_EQ(6, m[8].value);
}

TEST_F(CounterExport, IndexesPast999KeepAllTheirDigits) {
    add_record(TestRecord());
    vorn_decision_result_t result;
    // A null request decides for the default service, which gives exactly one entry to export.
    ASSERT_EQ(0, vorn_tracing_decisions(nullptr, &result));
    // Starting at 995, the nine elements take keys 995 to 1003, so the fifth is 999 and the sixth
    // is the first four-digit key.
    std::vector<Measurement> m = export_all(995);
    ASSERT_EQ(9u, m.size());
    EXPECT_EQ("999", m[4].key);
    EXPECT_EQ("1000", m[5].key);
    EXPECT_EQ("1003", m[8].key);
}

TEST_F(CounterExport, NothingWithoutStoreOrEntries) {
    // No decision was made, so the store has no entries and the array stays empty.
    std::vector<Measurement> m = export_all();
    EXPECT_TRUE(m.empty());
    // With no store at all, the appenders still return 0 (checked inside export_all) and write no
    // elements.
    _vorn_settings_set_shmaddr(nullptr);
    EXPECT_TRUE(export_all().empty());
}

}  // namespace

namespace {

// Request threads count while the metric sender exports and resets: every
// decision is counted exactly once across the exports.
TEST_F(CounterExport, ConcurrentDecisionsAreNeitherLostNorCountedTwice) {
    add_record(TestRecord());
    const int threads = 4, per_thread = 20000;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    std::atomic<int> finished{0};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            vorn_decision_request_t request = ordinary_request();
            vorn_decision_result_t result;
            for (int i = 0; i < per_thread; ++i) vorn_tracing_decisions(&request, &result);
            if (++finished == threads) done = true;
        });
    long exported = 0;
    // The main thread exports repeatedly while the workers run; each export adds what it read and
    // resets the counts, so the running sum covers each decision once.
    while (!done) {
        for (const Measurement &m : export_all())
            if (m.name == "RequestCount") exported += m.value;
    }
    for (std::thread &w : workers) w.join();
    // One last export after all workers have joined collects what was counted after the final loop
    // export; the total must be 4 × 20000 = 80000.
    for (const Measurement &m : export_all())
        if (m.name == "RequestCount") exported += m.value;
    EXPECT_EQ(threads * per_thread, exported);
}

}  // namespace
