/*
 * Tests how a custom-metric call becomes a message, is admitted to the reporter's queue, and is
 * summed into per-key measurements. Queuing tests hand addCustomMetric a FakeQueue and an atomic
 * ready flag and count log lines through WithLog. Aggregation tests feed messages to a
 * CustomMetrics and read its measurements map. Its keys join the name, a summary flag and each
 * tag's key:value with "&", as in "hits&0&k:v&".
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_id_test_support.h"
#include "metrics/custom_metrics.h"

namespace corvatide {
namespace {

using host_id_test::WithLog;

// Just enough of the reporter's ring buffer for addCustomMetric.
struct FakeQueue {
    // With capacity 10 the queue logs its limit as 9.
    size_t capacity_ = 10;
    bool closed_ = false;
    std::vector<std::shared_ptr<CustomMetricMessage>> items;

    bool isClosed() const { return closed_; }
    size_t occupancy() const { return items.size(); }
    size_t capacity() const { return capacity_; }
    void push(std::shared_ptr<CustomMetricMessage> m) { items.push_back(std::move(m)); }
};

// The tag texts live in a static vector so their pointers outlive the call. Returned tags stay
// valid only until a later call grows the vector.
std::vector<vorn_metric_tag> numberedTags(int n) {
    static std::vector<std::string> texts;
    while (static_cast<int>(texts.size()) < n) texts.push_back("t" + std::to_string(texts.size()));
    std::vector<vorn_metric_tag> tags;
    for (int i = 0; i < n; ++i) tags.push_back({texts[i].c_str(), "v"});
    return tags;
}

// A tag is kept only when both key and value are non-empty, and a later tag with the same key
// replaces an earlier one: "region" ends as "us". Null service and metric names read back as empty
// strings, and a null tag array gives no tags whatever the count.
TEST(CustomMetricRecord, KeepsTagsWithKeyAndValueAndTheLastOfEachKey) {
    const vorn_metric_tag tags[] = {
        {"region", "eu"}, {"empty-value", ""}, {"", "no key"},   {nullptr, "x"},
        {"y", nullptr},   {"region", "us"},    {"tier", "gold"},
    };
    CustomMetricMessage m(nullptr, nullptr, 2.5, 3, true, false, tags, 7);
    EXPECT_EQ("", m.getServiceName());
    EXPECT_EQ("", m.getName());
    EXPECT_DOUBLE_EQ(2.5, m.getValue());
    EXPECT_EQ(3, m.getCount());
    EXPECT_TRUE(m.includeHostTag());
    EXPECT_FALSE(m.isSummaryMetric());
    EXPECT_EQ((MetricTags{{"region", "us"}, {"tier", "gold"}}), m.getTags());

    CustomMetricMessage no_array("svc", "n", 1, 1, false, true, nullptr, 4);
    EXPECT_TRUE(no_array.getTags().empty());
}

class CustomMetricQueuing : public WithLog {
  protected:
    // The argument after the service name is the summary flag, set here; host_tag is passed
    // through as given.
    int add(int tags_count, int host_tag) {
        std::vector<vorn_metric_tag> tags = numberedTags(tags_count);
        return addCustomMetric(queue_, ready_, "m", 1.0, 1, host_tag, "svc", 1, tags.data(), tags.size());
    }
    FakeQueue queue_;
    std::atomic<bool> ready_{false};
};

// Up to 50 tags are accepted, or 49 when the host tag is asked for, since it takes a slot. Each
// limit is logged once for its one refused case, and zero tags with the host tag is accepted.
TEST_F(CustomMetricQueuing, AtMostFiftyTagsOrFortyNineWithTheHostTag) {
    struct Case {
        int tags, host_tag, queued;
    };
    for (const Case &c : {Case{50, 0, 1}, Case{51, 0, 0}, Case{49, 1, 1}, Case{50, 1, 0}, Case{0, 1, 1}}) {
        queue_.items.clear();
        EXPECT_EQ(c.queued, add(c.tags, c.host_tag)) << c.tags << " tags, host tag " << c.host_tag;
        EXPECT_EQ(static_cast<size_t>(c.queued), queue_.items.size());
    }
    EXPECT_EQ(1, logged("addCustomMetric: exceeded limit of 50 tags per measurement, ignoring measurement."));
    EXPECT_EQ(1, logged("addCustomMetric: exceeded limit of 49 tags per measurement, ignoring measurement."));
}

TEST_F(CustomMetricQueuing, QueuedRecordCarriesTheCall) {
    const vorn_metric_tag tags[] = {{"k", "v"}};
    ASSERT_EQ(1, addCustomMetric(queue_, ready_, "latency", 4.5, 2, 1, "svc", 1, tags, 1));
    ASSERT_EQ(1u, queue_.items.size());
    const CustomMetricMessage &m = *queue_.items[0];
    EXPECT_EQ("latency", m.getName());
    EXPECT_EQ("svc", m.getServiceName());
    EXPECT_DOUBLE_EQ(4.5, m.getValue());
    EXPECT_EQ(2, m.getCount());
    EXPECT_TRUE(m.includeHostTag());
    EXPECT_TRUE(m.isSummaryMetric());
    EXPECT_EQ((MetricTags{{"k", "v"}}), m.getTags());
}

// Log lines appear only on transitions. The first admission logs ready at 0/9, and the first
// refusal logs the limit at 8/9; the second refusal logs nothing. Popping two items lets 6/9 admit
// again and log ready once more.
TEST_F(CustomMetricQueuing, RefusesWhileFewerThanTwoSlotsAreFreeAndLogsEachTransition) {
    // Capacity 10 holds 9: ready while at least two are free, so 8 fit.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(1, add(0, 0)) << i;
    EXPECT_EQ(0, add(0, 0));
    EXPECT_EQ(0, add(0, 0));
    EXPECT_EQ(8u, queue_.items.size());
    EXPECT_EQ(1, logged("Custom Metrics queue ready at 0/9"));
    EXPECT_EQ(1, logged("Custom Metrics queue limit reached at 8/9"));

    queue_.items.pop_back();
    queue_.items.pop_back();
    EXPECT_EQ(1, add(0, 0));
    EXPECT_EQ(1, logged("Custom Metrics queue ready at 6/9"));
    EXPECT_TRUE(ready_);
}

// A closed queue refuses even with free slots and clears the ready flag.
TEST_F(CustomMetricQueuing, ClosedQueueRefusesAndClearsTheFlag) {
    ASSERT_EQ(1, add(0, 0));
    queue_.closed_ = true;
    EXPECT_EQ(0, add(0, 0));
    EXPECT_FALSE(ready_);
    EXPECT_EQ(1u, queue_.items.size());
}

// Capacity 2 holds 1, so two free slots can never exist and nothing is admitted.
TEST(CustomMetricQueueAdmits, SmallestQueueNeverAdmits) {
    std::atomic<bool> ready{false};
    EXPECT_FALSE(customMetricQueueAdmits(false, 0, 2, ready));
    EXPECT_FALSE(ready);
}

class CustomMetricAggregation : public ::testing::Test {
  protected:
    void process(const char *name, double value, int count, bool summary, std::vector<vorn_metric_tag> tags = {},
                 const char *service = nullptr, bool host_tag = false) {
        custom_.processCustomMetricMessage(
            CustomMetricMessage(service, name, value, count, host_tag, summary, tags.data(), tags.size()));
    }
    // Expects a single measurement and returns it for the checks.
    const Measurement &only() {
        EXPECT_EQ(1u, custom_.measurements().size());
        return custom_.measurements().begin()->second;
    }
    CustomMetrics custom_;
};

// Increments key with summary flag 0 and add counts, 2 + 3 = 5, with no sum reported.
TEST_F(CustomMetricAggregation, IncrementsAddCountsWithoutSum) {
    process("hits", 0, 2, false, {{"k", "v"}});
    process("hits", 0, 3, false, {{"k", "v"}});
    EXPECT_EQ("hits&0&k:v&", custom_.measurements().begin()->first);
    EXPECT_EQ(5, only().getCount());
    EXPECT_FALSE(only().reportSum());
}

// Summaries add both counts and values, 2.5 + 1.5 = 4.0, and report the sum.
TEST_F(CustomMetricAggregation, SummariesAddCountsAndValues) {
    process("latency", 2.5, 1, true);
    process("latency", 1.5, 1, true);
    EXPECT_EQ(2, only().getCount());
    EXPECT_DOUBLE_EQ(4.0, only().getSum());
    EXPECT_TRUE(only().reportSum());
}

// The API clamps a call's count to an int, but an interval adds up many
// calls: the sum goes past the largest int.
TEST_F(CustomMetricAggregation, CountsAddUpPastTheLargestInt) {
    // The total is 2 * 2147483647 + 2 = 4294967296, which fits only because the count is 64-bit.
    process("bulk", 0, INT_MAX, false);
    process("bulk", 0, INT_MAX, false);
    process("bulk", 0, 2, false);
    EXPECT_EQ(2 * int64_t{INT_MAX} + 2, only().getCount());
}

// The summary flag is part of the key, so one name gives two measurements.
TEST_F(CustomMetricAggregation, SummaryAndIncrementOfOneNameStayApart) {
    process("n", 1, 1, true);
    process("n", 0, 1, false);
    EXPECT_EQ(2u, custom_.measurements().size());
}

// Tag texts may hold the key's own separators: these two tag sets spell the
// same key, yet each must keep its own count, in a full table too.
TEST_F(CustomMetricAggregation, TagSetsSpellingTheSameKeyStayApart) {
    // Limit 2 fills the table with just these two tag sets. Kept apart, they reach 2 and 20 after
    // two rounds; merged, there would be one entry of 22.
    custom_.setMaxCustomMetrics(2);
    for (int round = 0; round < 2; ++round) {
        process("n", 0, 1, false, {{"a", "b&c:d"}});
        process("n", 0, 10, false, {{"a", "b"}, {"c", "d"}});
    }
    ASSERT_EQ(2u, custom_.measurements().size());
    for (const auto &entry : custom_.measurements()) {
        const Measurement &m = entry.second;
        EXPECT_EQ(m.getTags().size() == 1 ? 2 : 20, m.getCount()) << entry.first;
    }
}

TEST_F(CustomMetricAggregation, ServiceAndHostTagsReplaceCallerTagsOfTheirName) {
    // Caller tags named SN and HostTag give way to the service name and "true", and the
    // empty-valued "k" is dropped.
    process("n", 0, 1, false, {{"SN", "mine"}, {"HostTag", "no"}, {"k", ""}, {"a", "b"}}, "svc", true);
    EXPECT_EQ((MetricTags{{"HostTag", "true"}, {"SN", "svc"}, {"a", "b"}}), only().getTags());
}

TEST_F(CustomMetricAggregation, FullTableKeepsAccumulatingButDropsNewKeys) {
    ASSERT_EQ(kDefaultMaxCustomMetrics, custom_.getMaxCustomMetrics());
    // The 500 distinct names fill the table at its default limit. After that, the existing m7
    // still gains 4 (1 + 4 = 5), while "new" and a summary of m7 are both dropped as new keys.
    // Clearing the map makes room again.
    for (int i = 0; i < 500; ++i) process(("m" + std::to_string(i)).c_str(), 0, 1, false);
    process("m7", 0, 4, false);
    process("new", 0, 1, false);
    process("m7", 1, 1, true);  // a summary of m7 is a new key
    EXPECT_EQ(500u, custom_.measurements().size());
    EXPECT_EQ(5, custom_.measurements().at("m7&0&").getCount());
    EXPECT_EQ(0u, custom_.measurements().count("new&0&"));

    custom_.measurements().clear();
    process("new", 0, 1, false);
    EXPECT_EQ(1u, custom_.measurements().count("new&0&"));
}

TEST_F(CustomMetricAggregation, CollectorLimitApplies) {
    // Limit 1 keeps "a" and drops "b". Limit 0 still lets the existing "a" reach 2, so the limit
    // only stops new keys.
    custom_.setMaxCustomMetrics(1);
    process("a", 0, 1, false);
    process("b", 0, 1, false);
    EXPECT_EQ("a", only().getName());
    custom_.setMaxCustomMetrics(0);
    process("a", 0, 1, false);
    EXPECT_EQ(2, only().getCount());
}

}  // namespace
}  // namespace corvatide
