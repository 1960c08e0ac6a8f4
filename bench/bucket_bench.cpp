// Cost of taking a token: every traced request does it once.
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <cstdio>

#include "vorn/settings.h"

namespace {

// Refilled on every call (the common case: a bucket below capacity).
void BM_BucketConsume(benchmark::State &state) {
    vorn_bucket_t bucket{};
    bucket.capacity = 1e9;
    bucket.available = 1e6f;
    bucket.rate = 1.0;  // a token per microsecond: never runs dry
    gettimeofday(&bucket.last_update, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_bucket_consume(&bucket));
}
BENCHMARK(BM_BucketConsume);

// An empty bucket that never refills: the refusal path.
void BM_BucketConsumeEmpty(benchmark::State &state) {
    vorn_bucket_t bucket{};
    bucket.capacity = 0;
    gettimeofday(&bucket.last_update, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_bucket_consume(&bucket));
}
BENCHMARK(BM_BucketConsumeEmpty);

// Keeps the console output and remembers ns/op of the main case.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.benchmark_name() == "BM_BucketConsume" && run.iterations > 0)
                consume_ns_ = run.GetAdjustedRealTime();  // default unit: ns
        ConsoleReporter::ReportRuns(runs);
    }
    double consume_ns_ = -1;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.consume_ns_ >= 0) std::printf("vorn_bucket_consume: %.1f ns/op\n", reporter.consume_ns_);
    benchmark::Shutdown();
    return 0;
}
