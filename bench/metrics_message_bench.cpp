// The metric sender's share of every request (folding one HTTP span into the
// tables) and of every interval (building the metrics message of a busy
// minute with the default 200 transaction names). Prints the message size.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
