// X-Trace parse + format round trip, the work done for every incoming and
// outgoing "X-Trace" header.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "vorn/metadata.h"

namespace {

// The fixed X-Trace text parsed on every iteration; its length comes from sizeof minus the
// terminator, so it must stay a char array and not become a pointer.
const char kText[] = "2B0123456789ABCDEF0123456789ABCDEF01234567FEDCBA987654321001";

// Each iteration parses kText into the same metadata record and formats it back into buf, so one
// iteration times one full header round trip. A nonzero return from either call marks the run as
// skipped with an error.
void BM_XtraceRoundTrip(benchmark::State &state) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    char buf[VORN_MAX_METADATA_STR_LEN];
    for (auto _ : state) {
        if (vorn_metadata_fromstr(&md, kText, sizeof(kText) - 1) != 0) state.SkipWithError("refused");
        if (vorn_metadata_tostr(&md, buf, sizeof(buf)) != 0) state.SkipWithError("tostr failed");
        // DoNotOptimize and ClobberMemory keep the compiler from dropping the formatting, whose
        // output is never read.
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_XtraceRoundTrip)->Unit(benchmark::kNanosecond);

// Prints the usual table and remembers the round trip's time per iteration.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Only per-iteration rows whose name starts with the round trip's name count, so a
            // name with suffixes still matches; aggregate rows are ignored.
            if (run.run_type == Run::RT_Iteration && run.benchmark_name().rfind("BM_XtraceRoundTrip", 0) == 0)
                ns_per_op = run.GetAdjustedRealTime();
        }
    }
    // Stays -1 when the round trip never ran, for example when filtered out, and main then prints
    // no summary line.
    double ns_per_op = -1;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.ns_per_op >= 0) std::printf("xtrace round trip: %.1f ns/op\n", reporter.ns_per_op);
    return 0;
}
