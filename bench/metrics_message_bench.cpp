// The metric sender's share of every request (folding one HTTP span into the
// tables) and of every interval (building the metrics message of a busy
// minute with the default 200 transaction names). Prints the message size,
// the heap taken by each distinct transaction and the cost of encoding a
// histogram of 1,000 distinct values.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "metrics/metrics_message.h"

namespace {

using corvatide::HttpSpanMessage;

std::vector<HttpSpanMessage> spans(int transactions) {
    std::vector<HttpSpanMessage> out;
    for (int i = 0; i < transactions; ++i) {
        std::string name = "/shop/item/" + std::to_string(i);
        out.emplace_back("shop", name.c_str(), 1000 + 37 * i, i % 10 ? 200 : 500, i % 3 ? "GET" : "POST", i % 10 == 0);
    }
    return out;
}

void BM_ProcessHttpSpan(benchmark::State &state) {
    corvatide::TransactionMetrics metrics;
    const std::vector<HttpSpanMessage> work = spans(200);
    size_t i = 0;
    for (auto _ : state) {
        metrics.processSpan(work[i]);
        i = (i + 1) % work.size();
    }
}
BENCHMARK(BM_ProcessHttpSpan);

// Folds a minute's spans (50 per transaction) and builds the message.
void BM_MinuteOfSpansAndMessage(benchmark::State &state) {
    corvatide::HostProbes host;
    const corvatide::SystemFacts facts = corvatide::readSystemFacts();
    const corvatide::MetricsMessageInput input;
    const std::vector<HttpSpanMessage> work = spans(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        corvatide::TransactionMetrics metrics;
        for (int round = 0; round < 50; ++round)
            for (const HttpSpanMessage &span : work) metrics.processSpan(span);
        std::string message = corvatide::generateMetricsMessage(input, facts, host, metrics);
        bytes = message.size();
        benchmark::DoNotOptimize(message);
    }
    state.counters["message_bytes"] = static_cast<double>(bytes);
    state.counters["spans"] = static_cast<double>(50 * work.size());
}
BENCHMARK(BM_MinuteOfSpansAndMessage)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// Encoding one transaction's histogram (default precision) holding 1,000
// distinct values, i.e. 1,000 non-empty buckets: the worst case the message
// builder meets per transaction.
void BM_EncodeThousandDistinctValues(benchmark::State &state) {
    corvatide::Histogram h(corvatide::kDefaultHistogramPrecision, {{"TransactionName", "/shop/item"}});
    int64_t value = 1;
    for (int i = 0; i < 1000; ++i) {
        h.recordValue(value);
        value = h.hdr().highestEquivalentValue(value) + 1;
    }
    size_t size = 0;
    for (auto _ : state) {
        std::string text = h.encode();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["distinct_buckets"] = static_cast<double>(h.hdr().recordedBuckets().size());
    state.counters["base64_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeThousandDistinctValues)->Unit(benchmark::kMicrosecond);

// Heap held by the tables per distinct transaction: one HTTP span each for
// many new names (its histogram and its measurements), measured with glibc's
// allocator statistics.
void memory_per_transaction_figures() {
    const int kTransactions = 10000;
    const std::vector<HttpSpanMessage> work = spans(kTransactions);
    auto in_use = [] { return static_cast<double>(mallinfo2().uordblks); };
    corvatide::TransactionMetrics metrics(kTransactions + 1);
    double before = in_use();
    for (const HttpSpanMessage &span : work) metrics.processSpan(span);
    double after = in_use();
    std::printf(
        "memory per distinct transaction (precision %d, one HTTP span each, %d transactions, %zu histograms): "
        "%.0f bytes\n",
        metrics.getHistogramPrecision(), kTransactions, metrics.histograms().size(), (after - before) / kTransactions);
    std::vector<corvatide::Histogram> histograms;
    histograms.reserve(1000);
    double reserved = in_use();
    for (int i = 0; i < 1000; ++i)
        histograms.emplace_back(corvatide::kDefaultHistogramPrecision, corvatide::MetricTags{});
    std::printf("of which one empty histogram of precision %d: %.0f bytes (heap) + %zu bytes (object)\n",
                corvatide::kDefaultHistogramPrecision, (in_use() - reserved) / 1000, sizeof(corvatide::Histogram));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    memory_per_transaction_figures();
    benchmark::Shutdown();
    return 0;
}
