// Builds a typical trace event document with our writer and with libbson in
// the same run and prints the time ratio ours/libbson (goal: at most 1.0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vorn/bson.h"

#ifdef CORVATIDE_HAVE_LIBBSON
#include <bson/bson.h>
#endif

namespace {

// A trace event as the agent sends it: strings, int64s, a bool, an int and a
// nested document. Both builders walk the same table, so the two documents are
// the same bytes (checked before measuring).
enum class Kind { kString, kLong, kInt, kBool, kBeginObject, kEndObject };
// One row of the event table. Strings use text, long, int and bool rows use number (nonzero means
// true), a begin row uses only key, and an end row uses neither.
struct Field {
    Kind kind;
    const char *key;
    const char *text;
    int64_t number;
};

// The only nested document opens with the kBeginObject row and closes with the final kEndObject
// row. build_libbson keeps a single child bson_t, so rows must never nest deeper than one level.
const Field kEvent[] = {
    {Kind::kString, "_V", "1", 0},
    {Kind::kString, "X-Trace", "2B7A3F29C1D0E4B5A69788F0E1D2C3B4A5968778695A4B3C2D1E0F1A2B3C01", 0},
    {Kind::kString, "Edge", "A69788F0E1D2C3B4", 0},
    {Kind::kString, "Layer", "php", 0},
    {Kind::kString, "Label", "entry", 0},
    {Kind::kString, "Hostname", "web-frontend-07.example.internal", 0},
    {Kind::kString, "URL", "/shop/catalogue/item.php?id=18342&view=full&ref=homepage-banner", 0},
    {Kind::kString, "HTTP-Host", "shop.example.com", 0},
    {Kind::kString, "Method", "GET", 0},
    {Kind::kLong, "TID", nullptr, 48213},
    {Kind::kLong, "PID", nullptr, 48190},
    {Kind::kLong, "Timestamp_u", nullptr, 1765584000123456},
    {Kind::kBool, "Async", nullptr, 0},
    {Kind::kInt, "Status", nullptr, 200},
    {Kind::kBeginObject, "Request", nullptr, 0},
    {Kind::kString, "Scheme", "https", 0},
    {Kind::kInt, "Port", nullptr, 443},
    {Kind::kString, "Remote-Host", "10.20.30.40", 0},
    {Kind::kEndObject, nullptr, nullptr, 0},
};

// Builds the event; the caller owns b afterwards. Returns the document.
const char *build_ours(vorn_bson_buffer *b) {
    // b is initialised here, so the caller passes uninitialised storage and must call
    // vorn_bson_buffer_destroy once it has finished with the returned pointer.
    vorn_bson_buffer_init(b);
    for (const Field &f : kEvent) {
        switch (f.kind) {
            case Kind::kString:
                vorn_bson_append_string(b, f.key, f.text);
                break;
            case Kind::kLong:
                vorn_bson_append_long(b, f.key, f.number);
                break;
            case Kind::kInt:
                // Narrowed to int32. The table's int values, 200 and 443, fit.
                vorn_bson_append_int(b, f.key, static_cast<int32_t>(f.number));
                break;
            case Kind::kBool:
                vorn_bson_append_bool(b, f.key, static_cast<int>(f.number));
                break;
            case Kind::kBeginObject:
                vorn_bson_append_start_object(b, f.key);
                break;
            case Kind::kEndObject:
                vorn_bson_append_finish_object(b);
                break;
        }
    }
    // same_bytes reads this document's length from its own header through
    // vorn_bson_size_from_buffer.
    return vorn_bson_buffer_finish(b);
}

void bench_ours(benchmark::State &state) {
    for (auto _ : state) {
        vorn_bson_buffer b;
        // DoNotOptimize keeps the build observable and ClobberMemory forces its writes out.
        // Destroying inside the loop makes each iteration time a full init, append, finish and
        // free cycle.
        benchmark::DoNotOptimize(build_ours(&b));
        benchmark::ClobberMemory();
        vorn_bson_buffer_destroy(&b);
    }
}

#ifdef CORVATIDE_HAVE_LIBBSON
// libbson nests through a separate child bson_t per open document.
const uint8_t *build_libbson(bson_t *b) {
    bson_init(b);
    bson_t child;
    // Appends go to cur. It is the root document, or the child between a begin row and its end
    // row.
    bson_t *cur = b;
    for (const Field &f : kEvent) {
        switch (f.kind) {
            case Kind::kString:
                BSON_APPEND_UTF8(cur, f.key, f.text);
                break;
            case Kind::kLong:
                BSON_APPEND_INT64(cur, f.key, f.number);
                break;
            case Kind::kInt:
                BSON_APPEND_INT32(cur, f.key, static_cast<int32_t>(f.number));
                break;
            case Kind::kBool:
                BSON_APPEND_BOOL(cur, f.key, f.number != 0);
                break;
            case Kind::kBeginObject:
                BSON_APPEND_DOCUMENT_BEGIN(cur, f.key, &child);
                cur = &child;
                break;
            case Kind::kEndObject:
                // The child is closed into the root b, not into cur, which holds only with one
                // nesting level.
                bson_append_document_end(b, &child);
                cur = b;
                break;
        }
    }
    // The pointer refers to b's own storage, so it is read before bson_destroy.
    return bson_get_data(b);
}

void bench_libbson(benchmark::State &state) {
    for (auto _ : state) {
        bson_t b;
        benchmark::DoNotOptimize(build_libbson(&b));
        benchmark::ClobberMemory();
        // Freeing inside the timed loop matches bench_ours, so both sides time the same lifecycle.
        bson_destroy(&b);
    }
}

bool same_bytes() {
    vorn_bson_buffer ours;
    const char *data = build_ours(&ours);
    bson_t theirs;
    build_libbson(&theirs);
    // The && short-circuits, so memcmp runs only when both lengths agree and compares exactly
    // theirs.len bytes.
    bool same = static_cast<uint32_t>(vorn_bson_size_from_buffer(data)) == theirs.len &&
                std::memcmp(data, bson_get_data(&theirs), theirs.len) == 0;
    vorn_bson_buffer_destroy(&ours);
    bson_destroy(&theirs);
    return same;
}
#endif

// Keeps each benchmark's CPU time per iteration for the ratio printed at the
// end (CPU time: the machine is shared, wall time is noisier).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Runs are keyed by the registered benchmark name, the same string main looks up later.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Aggregate rows from repetitions and errored runs are skipped. With repetitions, the
            // last iteration run for a name overwrites earlier ones.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns_per_build[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        // The normal console table is still printed after the figures are taken.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_build;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("bson_event_build/ours", bench_ours);
#ifdef CORVATIDE_HAVE_LIBBSON
    // A byte mismatch ends the program with status 1 before anything is timed, so the ratio always
    // compares identical output.
    if (!same_bytes()) {
        std::fprintf(stderr, "the two builders disagree on the event document\n");
        return 1;
    }
    benchmark::RegisterBenchmark("bson_event_build/libbson", bench_libbson);
#endif
    benchmark::Initialize(&argc, argv);
    // An unknown flag exits with status 1 instead of running.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Either entry can be missing when libbson is absent or a benchmark filter excluded one of the
    // two.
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
    // The ratio divides CPU nanoseconds per document. For example, 400 ns for ours and 500 ns for
    // libbson prints 0.80, which is within the goal of at most 1.0.
    std::printf("bson event build: ours/libbson = %.2f (CPU %.1f ns vs %.1f ns per document)\n",
                ours->second / theirs->second, ours->second, theirs->second);
    return 0;
}
