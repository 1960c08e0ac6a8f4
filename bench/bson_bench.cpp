// Builds a typical trace event document with our writer and with libbson in
// the same run and prints the time ratio ours/libbson (goal: at most 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vorn/bson.h"

#ifdef CORVATIDE_HAVE_LIBBSON
#include <bson/bson.h>
#endif

namespace {

const char kXTrace[] = "2B7A3F29C1D0E4B5A69788F0E1D2C3B4A5968778695A4B3C2D1E0F1A2B3C01";
const char kEdge[] = "A69788F0E1D2C3B4";
const char kHostname[] = "web-frontend-07.example.internal";
const char kUrl[] = "/shop/catalogue/item.php?id=18342&view=full&ref=homepage-banner";
const char kHttpHost[] = "shop.example.com";
const int64_t kTid = 48213;
const int64_t kPid = 48190;
const int64_t kTimestamp = 1765584000123456;

void build_ours(benchmark::State &state) {
    for (auto _ : state) {
        vorn_bson_buffer b;
        vorn_bson_buffer_init(&b);
        vorn_bson_append_string(&b, "_V", "1");
        vorn_bson_append_string(&b, "X-Trace", kXTrace);
        vorn_bson_append_string(&b, "Edge", kEdge);
        vorn_bson_append_string(&b, "Layer", "php");
        vorn_bson_append_string(&b, "Label", "entry");
        vorn_bson_append_string(&b, "Hostname", kHostname);
        vorn_bson_append_string(&b, "URL", kUrl);
        vorn_bson_append_string(&b, "HTTP-Host", kHttpHost);
        vorn_bson_append_string(&b, "Method", "GET");
        vorn_bson_append_long(&b, "TID", kTid);
        vorn_bson_append_long(&b, "PID", kPid);
        vorn_bson_append_long(&b, "Timestamp_u", kTimestamp);
        vorn_bson_append_bool(&b, "Async", 0);
        vorn_bson_append_int(&b, "Status", 200);
        vorn_bson_append_start_object(&b, "Request");
        vorn_bson_append_string(&b, "Scheme", "https");
        vorn_bson_append_int(&b, "Port", 443);
        vorn_bson_append_string(&b, "Remote-Host", "10.20.30.40");
        vorn_bson_append_finish_object(&b);
        benchmark::DoNotOptimize(vorn_bson_buffer_finish(&b));
        benchmark::ClobberMemory();
        vorn_bson_buffer_destroy(&b);
    }
}

#ifdef CORVATIDE_HAVE_LIBBSON
void build_libbson(benchmark::State &state) {
    for (auto _ : state) {
        bson_t b;
        bson_init(&b);
        BSON_APPEND_UTF8(&b, "_V", "1");
        BSON_APPEND_UTF8(&b, "X-Trace", kXTrace);
        BSON_APPEND_UTF8(&b, "Edge", kEdge);
        BSON_APPEND_UTF8(&b, "Layer", "php");
        BSON_APPEND_UTF8(&b, "Label", "entry");
        BSON_APPEND_UTF8(&b, "Hostname", kHostname);
        BSON_APPEND_UTF8(&b, "URL", kUrl);
        BSON_APPEND_UTF8(&b, "HTTP-Host", kHttpHost);
        BSON_APPEND_UTF8(&b, "Method", "GET");
        BSON_APPEND_INT64(&b, "TID", kTid);
        BSON_APPEND_INT64(&b, "PID", kPid);
        BSON_APPEND_INT64(&b, "Timestamp_u", kTimestamp);
        BSON_APPEND_BOOL(&b, "Async", false);
        BSON_APPEND_INT32(&b, "Status", 200);
        bson_t child;
        BSON_APPEND_DOCUMENT_BEGIN(&b, "Request", &child);
        BSON_APPEND_UTF8(&child, "Scheme", "https");
        BSON_APPEND_INT32(&child, "Port", 443);
        BSON_APPEND_UTF8(&child, "Remote-Host", "10.20.30.40");
        bson_append_document_end(&b, &child);
        benchmark::DoNotOptimize(bson_get_data(&b));
        benchmark::ClobberMemory();
        bson_destroy(&b);
    }
}
#endif

// Keeps each benchmark's CPU time per iteration for the ratio printed at the
// end (CPU time: the machine is shared, wall time is noisier).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns_per_build[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_build;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("bson_event_build/ours", build_ours);
#ifdef CORVATIDE_HAVE_LIBBSON
    benchmark::RegisterBenchmark("bson_event_build/libbson", build_libbson);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto ours = reporter.ns_per_build.find("bson_event_build/ours");
    auto theirs = reporter.ns_per_build.find("bson_event_build/libbson");
    if (ours == reporter.ns_per_build.end() || theirs == reporter.ns_per_build.end()) {
        std::printf("bson event build: ours/libbson = n/a (both benchmarks must run; libbson present: %s)\n",
#ifdef CORVATIDE_HAVE_LIBBSON
                    "yes"
#else
                    "no"
#endif
        );
        return 0;
    }
    std::printf("bson event build: ours/libbson = %.2f (CPU %.1f ns vs %.1f ns per document)\n",
                ours->second / theirs->second, ours->second, theirs->second);
    return 0;
}
