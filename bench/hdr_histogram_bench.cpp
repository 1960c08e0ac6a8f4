// The metric sender's histogram work: recording one response time, and
// encoding a minute's histogram for the metrics message. Prints the encoded
// size per precision, since that is what every metrics message carries.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "metrics/hdr_histogram.h"

namespace {

constexpr int64_t kHour = 3600000000;

/* Response times of a busy minute: log-normal around 20 ms, in microseconds. */
void fillMinute(corvatide::HdrHistogram &h, int requests) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> micros(std::log(20000.0), 1.0);
    for (int i = 0; i < requests; ++i) h.recordValue(static_cast<int64_t>(micros(rng)));
}

void BM_RecordValue(benchmark::State &state) {
    corvatide::HdrHistogram h(kHour, static_cast<int>(state.range(0)));
    int64_t v = 1;
    for (auto _ : state) {
        h.recordValue(v);
        v = v * 7 % 3000000 + 1;
    }
}
BENCHMARK(BM_RecordValue)->DenseRange(1, 5);

void BM_EncodeMinute(benchmark::State &state) {
    corvatide::HdrHistogram h(kHour, static_cast<int>(state.range(0)));
    fillMinute(h, 10000);
    size_t size = 0;
    for (auto _ : state) {
        std::string text = h.encode();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["base64_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeMinute)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
