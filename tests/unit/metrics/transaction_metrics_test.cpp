/*
 * Tests span messages and TransactionMetrics. It covers how makeSpanMessage builds plain and HTTP
 * spans, how the per-interval transaction name limit admits and refuses names, and how spans turn
 * into measurements and HDR histograms. Measurements live in a table keyed
 * "name&sumflag&tag:value&..." with tags in key order, and histograms are keyed by service and
 * transaction. The expected lists below follow that key order. The tests also show that clearing
 * the names or the measurements makes room for new names and HTTP methods again.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/span_message.h"
#include "metrics/transaction_metrics.h"

namespace corvatide {
namespace {

// Null service, transaction and method become empty strings. The type picks SpanMessage or
// HttpSpanMessage, and a nonzero error flag such as 2 reads as an error.
TEST(SpanMessages, NullTextsBecomeEmptyAndTheTypeSurvivesTheBasePointer) {
    std::shared_ptr<SpanMessage> plain = makeSpanMessage(kSpanTypePlain, nullptr, nullptr, 7, 200, "GET", 1);
    ASSERT_TRUE(plain);
    EXPECT_EQ("", plain->getServiceName());
    EXPECT_EQ("", plain->getTransaction());
    EXPECT_EQ(7, plain->getDuration());
    EXPECT_EQ(nullptr, dynamic_cast<HttpSpanMessage *>(plain.get()));

    std::shared_ptr<SpanMessage> http = makeSpanMessage(kSpanTypeHttp, "svc", "tx", 9, 404, nullptr, 2);
    auto *as_http = dynamic_cast<HttpSpanMessage *>(http.get());
    ASSERT_NE(nullptr, as_http);
    EXPECT_EQ(404, as_http->getStatus());
    EXPECT_EQ("", as_http->getMethod());
    EXPECT_TRUE(as_http->hasError());

    // Types 2 and -1 give a null pointer.
    EXPECT_EQ(nullptr, makeSpanMessage(2, "svc", "tx", 1, 200, "GET", 0));
    EXPECT_EQ(nullptr, makeSpanMessage(-1, "svc", "tx", 1, 200, "GET", 0));
}

TEST(TransactionNameLimit, RefusesNewNamesBeyondTheLimitUntilTheNextMessage) {
    TransactionMetrics metrics(2);
    EXPECT_EQ(1, metrics.isWithinLimit("svc", "A"));
    EXPECT_EQ(1, metrics.isWithinLimit("svc", "B"));
    // Once the limit of 2 is reached, C is refused, while A, already held, is still admitted.
    EXPECT_EQ(0, metrics.isWithinLimit("svc", "C"));
    EXPECT_EQ(1, metrics.isWithinLimit("svc", "A"));
    EXPECT_EQ(0, metrics.isWithinLimit("other-svc", "A"));  // the service is part of the name

    // Returns true because a name was refused. The call also empties the name set, so C now fits.
    EXPECT_TRUE(metrics.takeOverflowAndClearNames());
    EXPECT_EQ(1, metrics.isWithinLimit("svc", "C"));
    // There was no refusal since the last call, so it returns false.
    EXPECT_FALSE(metrics.takeOverflowAndClearNames());

    // The name asked last, asked again in the next interval, takes a place
    // there too; another instance's set never had it.
    EXPECT_EQ(1, metrics.isWithinLimit("svc", "C"));
    EXPECT_EQ(1, metrics.isWithinLimit("svc", "D"));
    EXPECT_EQ(0, metrics.isWithinLimit("svc", "E"));
    // A separate instance with limit 0 refuses D outright.
    EXPECT_EQ(0, TransactionMetrics(0).isWithinLimit("svc", "D"));
}

TEST(TransactionNameLimit, KeyIsServiceAmpersandNameOrTheNameAlone) {
    TransactionMetrics metrics(3);
    ASSERT_EQ(1, metrics.isWithinLimit(nullptr, "A"));    // "A"
    ASSERT_EQ(1, metrics.isWithinLimit("", "A"));         // "&A"
    ASSERT_EQ(1, metrics.isWithinLimit("svc", nullptr));  // "svc&"
    // isSpanWithinLimit takes the joined key. The three keys above are already held, and with the
    // limit of 3 used up, a new key is refused.
    EXPECT_EQ(1, metrics.isSpanWithinLimit("A"));
    EXPECT_EQ(1, metrics.isSpanWithinLimit("&A"));
    EXPECT_EQ(1, metrics.isSpanWithinLimit("svc&"));
    EXPECT_EQ(0, metrics.isSpanWithinLimit("svc&A"));
}

TEST(TransactionNameLimit, ZeroOrNegativeRefusesEveryNameAndTheCollectorMayRaiseIt) {
    for (int max : {0, -5}) {
        TransactionMetrics metrics(max);
        EXPECT_EQ(0, metrics.isWithinLimit("svc", "A")) << max;
        metrics.setMaxTransactions(1);
        EXPECT_EQ(1, metrics.isWithinLimit("svc", "A")) << max;
    }
}

// 4 threads each ask for 100 distinct names against a limit of 50. Each thread adds to its own
// slot, so only the limit is shared between them.
TEST(TransactionNameLimit, ConcurrentCallersNeverAdmitMoreThanTheLimit) {
    TransactionMetrics metrics(50);
    std::vector<std::thread> threads;
    std::vector<int> admitted(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&metrics, &admitted, t] {
            for (int i = 0; i < 100; ++i)
                admitted[t] += metrics.isWithinLimit("svc", std::to_string(t * 100 + i).c_str());
        });
    }
    for (auto &thread : threads) thread.join();
    // Exactly 50 names are admitted in total, and the 350 refusals set the overflow flag.
    EXPECT_EQ(50, admitted[0] + admitted[1] + admitted[2] + admitted[3]);
    EXPECT_TRUE(metrics.takeOverflowAndClearNames());
}

// "name&sum&tags..." of every measurement in the table.
std::vector<std::string> keys(TransactionMetrics &metrics) {
    // Keys come in the table's iteration order, which is the order of the expected lists below.
    std::vector<std::string> out;
    for (const auto &entry : metrics.measurements()) out.push_back(entry.first);
    return out;
}

TEST(SpanProcessing, PlainSpanHasNoServiceTagAndUnknownSkipsTheTransactionHistogram) {
    TransactionMetrics metrics;
    // A plain span tags its measurement by TransactionName only. For the transaction "unknown",
    // only the service histogram "svc&" is created.
    metrics.processSpan(SpanMessage("svc", "unknown", 1500));

    ASSERT_EQ(1u, metrics.histograms().size());
    const Histogram &service = metrics.histograms().at("svc&");
    EXPECT_EQ((MetricTags{{"SN", "svc"}}), service.getTags());
    EXPECT_EQ(1, service.hdr().totalCount());

    ASSERT_EQ(std::vector<std::string>{"TransactionResponseTime&1&TransactionName:unknown&"}, keys(metrics));
    const Measurement &m = metrics.measurements().begin()->second;
    EXPECT_EQ((MetricTags{{"TransactionName", "unknown"}}), m.getTags());
    EXPECT_EQ(1, m.getCount());
    EXPECT_DOUBLE_EQ(1500, m.getSum());
    // Span measurements report their sum.
    EXPECT_TRUE(m.reportSum());
}

TEST(SpanProcessing, TwoSpansOfOneTransactionAccumulate) {
    TransactionMetrics metrics;
    metrics.processSpan(SpanMessage("svc", "home", 1000));
    metrics.processSpan(SpanMessage("svc", "home", 3000));

    ASSERT_EQ(2u, metrics.histograms().size());
    const Histogram &tx = metrics.histograms().at("svc&home");
    EXPECT_EQ((MetricTags{{"SN", "svc"}, {"TransactionName", "home"}}), tx.getTags());
    EXPECT_EQ(2, tx.hdr().totalCount());
    EXPECT_EQ(1, tx.hdr().countAtValue(1000));
    EXPECT_EQ(1, tx.hdr().countAtValue(3000));
    // The service histogram also takes both spans.
    EXPECT_EQ(2, metrics.histograms().at("svc&").hdr().totalCount());

    ASSERT_EQ(1u, metrics.measurements().size());
    const Measurement &m = metrics.measurements().begin()->second;
    EXPECT_EQ(2, m.getCount());
    EXPECT_DOUBLE_EQ(4000, m.getSum());
}

TEST(SpanProcessing, HttpSpanMeasuresByMethodStatusAndError) {
    struct Case {
        const char *service;
        int has_error;
        std::vector<std::string> keys;
    };
    // An error adds an "Errors:true" measurement, and an empty service drops the SN tag from the
    // measurements.
    const Case cases[] = {
        {"svc",
         1,
         {"TransactionResponseTime&1&Errors:true&SN:svc&TransactionName:tx&",
          "TransactionResponseTime&1&HttpMethod:POST&SN:svc&TransactionName:tx&",
          "TransactionResponseTime&1&HttpStatus:500&SN:svc&TransactionName:tx&",
          "TransactionResponseTime&1&SN:svc&TransactionName:tx&"}},
        {"svc",
         0,
         {"TransactionResponseTime&1&HttpMethod:POST&SN:svc&TransactionName:tx&",
          "TransactionResponseTime&1&HttpStatus:500&SN:svc&TransactionName:tx&",
          "TransactionResponseTime&1&SN:svc&TransactionName:tx&"}},
        {"",
         0,
         {"TransactionResponseTime&1&HttpMethod:POST&TransactionName:tx&",
          "TransactionResponseTime&1&HttpStatus:500&TransactionName:tx&",
          "TransactionResponseTime&1&TransactionName:tx&"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.service) + (c.has_error ? " with error" : " without error"));
        TransactionMetrics metrics;
        metrics.processSpan(HttpSpanMessage(c.service, "tx", 250, 500, "POST", c.has_error));
        EXPECT_EQ(c.keys, keys(metrics));
        for (const auto &entry : metrics.measurements()) {
            EXPECT_EQ(1, entry.second.getCount());
            EXPECT_DOUBLE_EQ(250, entry.second.getSum());
        }
        // Each case creates two histograms: the service one and the transaction one.
        EXPECT_EQ(2u, metrics.histograms().size());
    }
}

// Clients choose the method: a stream of made-up ones must not add a
// measurement per request. The set starts over with the next interval.
TEST(SpanProcessing, RequestMethodsBeyondTheLimitAreMeasuredAsOther) {
    TransactionMetrics metrics;
    // Sums counts per HttpMethod tag across the table.
    auto methods = [&] {
        std::map<std::string, int64_t> counts;
        for (const auto &entry : metrics.measurements()) {
            auto tag = entry.second.getTags().find("HttpMethod");
            if (tag != entry.second.getTags().end()) counts[tag->second] += entry.second.getCount();
        }
        return counts;
    };
    const size_t limit = TransactionMetrics::kMaxHttpMethods;
    // Records limit + 10 new methods M0, M1, ..., each followed by a span with M0.
    for (size_t i = 0; i < limit + 10; i++) {
        const std::string method = "M" + std::to_string(i);
        metrics.processSpan(HttpSpanMessage("svc", "tx", 10, 200, method.c_str(), 0));
        metrics.processSpan(HttpSpanMessage("svc", "tx", 10, 200, "M0", 0));  // a known one stays itself
    }
    auto counts = methods();
    // The first limit methods keep their names and the last 10 fold into "other", giving limit + 1
    // distinct tags. M0 counts once for its own round plus limit + 10 repeats, so limit + 11.
    EXPECT_EQ(limit + 1, counts.size());
    EXPECT_EQ(limit + 11, counts["M0"]);
    EXPECT_EQ(10, counts["other"]);
    // M<limit> is the first method past the limit, so it never appears under its own name.
    EXPECT_EQ(0u, counts.count("M" + std::to_string(limit)));

    // Clearing the table, as a sent message does, lets "NEW" be measured under its own name.
    metrics.measurements().clear();  // reported
    metrics.processSpan(HttpSpanMessage("svc", "tx", 10, 200, "NEW", 0));
    EXPECT_EQ((std::map<std::string, int64_t>{{"NEW", 1}}), methods());
}

TEST(SpanProcessing, DurationsOutsideTheHistogramRangeStillCount) {
    TransactionMetrics metrics;
    // -5 lies below the histogram range and kHighestTrackableValue + 1000000 lies above it, so
    // only the third span lands in the histogram.
    metrics.processSpan(SpanMessage("svc", "tx", -5));
    metrics.processSpan(SpanMessage("svc", "tx", Histogram::kHighestTrackableValue + 1'000'000));
    metrics.processSpan(SpanMessage("svc", "tx", Histogram::kHighestTrackableValue));

    EXPECT_EQ(1, metrics.histograms().at("svc&tx").hdr().totalCount());
    const Measurement &m = metrics.measurements().begin()->second;
    EXPECT_EQ(3, m.getCount());
    // The measurement counts all three spans and sums them: -5 + (H + 1000000) + H.
    EXPECT_DOUBLE_EQ(-5.0 + 2.0 * Histogram::kHighestTrackableValue + 1'000'000, m.getSum());
}

// A service or transaction name may hold the "&" that joins them in the key.
TEST(SpanProcessing, ServiceAndTransactionSpellingTheSameKeyKeepTheirOwnHistograms) {
    TransactionMetrics metrics;
    // Both pairs join to "shop&eu&cart", yet the counts by tag show 1 and 2 in separate
    // histograms.
    metrics.recordHistogram("shop&eu", "cart", 100);
    metrics.recordHistogram("shop", "eu&cart", 200);
    metrics.recordHistogram("shop", "eu&cart", 300);
    std::map<std::string, int64_t> counts;  // "SN|TransactionName" -> values
    for (const auto &entry : metrics.histograms()) {
        const MetricTags &tags = entry.second.getTags();
        counts[tags.at("SN") + "|" + tags.at("TransactionName")] += entry.second.hdr().totalCount();
    }
    EXPECT_EQ((std::map<std::string, int64_t>{{"shop&eu|cart", 1}, {"shop|eu&cart", 2}}), counts);
}

TEST(SpanProcessing, HistogramPrecisionIsClampedAndAppliesToNewHistograms) {
    TransactionMetrics metrics;
    metrics.processSpan(SpanMessage("a", "tx", 10));
    // Precision is clamped to 1..5: 9 becomes 5, 0 becomes 1, and 3 stays 3.
    for (auto [given, expected] : {std::pair{9, 5}, std::pair{0, 1}, std::pair{3, 3}}) {
        metrics.setHistogramPrecision(given);
        EXPECT_EQ(expected, metrics.getHistogramPrecision());
    }
    metrics.processSpan(SpanMessage("b", "tx", 10));
    // a&tx was created before the changes and keeps the default precision; b&tx takes 3.
    EXPECT_EQ(kDefaultHistogramPrecision, metrics.histograms().at("a&tx").hdr().significantFigures());
    EXPECT_EQ(3, metrics.histograms().at("b&tx").hdr().significantFigures());
}

TEST(MeasurementKeys, SumFlagAndTagsInKeyOrderTellEntriesApart) {
    // After the name and the sum flag (1 or 0), tags are sorted by key, each written "key:value&".
    EXPECT_EQ("n&1&", measurementKey("n", true, {}));
    EXPECT_EQ("n&0&a:1&b:2&", measurementKey("n", false, {{"b", "2"}, {"a", "1"}}));

    MeasurementTable table;
    recordMeasurement(table, "n", {{"a", "1"}}, 2, false, 0);
    // Records with the same name, flag and tags merge, so the counts add to 2 + 3 = 5. The record
    // that reports a sum gets its own key.
    recordMeasurement(table, "n", {{"a", "1"}}, 3, false, 0);
    recordMeasurement(table, "n", {{"a", "1"}}, 1, true, 2.5);
    ASSERT_EQ(2u, table.size());
    EXPECT_EQ(5, table.at("n&0&a:1&").getCount());
    EXPECT_FALSE(table.at("n&0&a:1&").reportSum());
    EXPECT_DOUBLE_EQ(2.5, table.at("n&1&a:1&").getSum());
}

}  // namespace
}  // namespace corvatide
