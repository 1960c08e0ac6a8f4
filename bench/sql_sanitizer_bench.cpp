// The SQL sanitizer over a typical statement mix, run for every traced query
// when sanitizing is on. Prints the cost per KB of query text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/sql_sanitizer.h"

namespace {

std::string queryText(size_t bytes) {
    const char *statements[] = {
        "SELECT u.id, u.name FROM users u WHERE u.email = 'someone@example.com' AND u.active = 1 LIMIT 20; ",
        "INSERT INTO `orders` (user_id, total, note) VALUES (42, 19.95, \"gift, wrap it\"); ",
        "UPDATE accounts SET balance = balance - 250.00 WHERE id = 0x1F AND name = 'O''Brien'; ",
    };
    std::string text;
    for (size_t i = 0; text.size() < bytes; i++) text += statements[i % 3];
    text.resize(bytes);
    return text;
}

void BM_SanitizeSql(benchmark::State &state) {
    const std::string text = queryText(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(text.size() + 1);
    for (auto _ : state) {
        // The copy is part of every real call too (the caller sanitizes a copy).
        std::memcpy(buf.data(), text.data(), text.size());
        benchmark::DoNotOptimize(vorn_sanitize_sql(buf.data(), text.size(), VORN_SQL_DOUBLE_QUOTED_STRINGS));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SanitizeSql)->Arg(256)->Arg(2048)->Arg(64 << 10)->Unit(benchmark::kNanosecond);

// Prints the usual table and remembers the time per KB of each size.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            const double kb = std::stod(name.substr(slash + 1)) / 1024.0;
            lines.push_back(name + ": " + std::to_string(run.GetAdjustedRealTime() / kb) + " ns/KB");
        }
    }
    std::vector<std::string> lines;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const std::string &line : reporter.lines) std::printf("sql sanitizer %s\n", line.c_str());
    return 0;
}
