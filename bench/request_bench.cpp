// The tracing cost of one request: a tracing decision, an entry event and an
// exit event with ten info pairs each, sent to the null reporter.
//
// Under valgrind --tool=callgrind (see request_instructions.sh) the program
// collects only while the measured requests run, so the instruction total
// divided by the request count is the cost of one request. Run directly it is
// an ordinary Google Benchmark.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/decisions.h"
#include "vorn/event.h"
#include "vorn/metadata.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"

namespace {

void init_library() {
    vorn_init_options_t options;
    options.version = VORN_INIT_OPTIONS_VERSION;
    vorn_init_options_set_defaults(&options);
    options.reporter = "null";
    if (vorn_init(&options) != 0) {
        std::fprintf(stderr, "vorn_init failed\n");
        std::exit(1);
    }
    // The null reporter's own record traces nothing; sample every request,
    // with buckets that never run dry.
    const double capacities[3] = {1e12, 1e12, 1e12};
    const double rates[3] = {1e12, 1e12, 1e12};
    if (vorn_settings_update("", VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, 1000000,
                             VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS |
                                 VORN_SETTINGS_FLAG_TRIGGER_TRACE,
                             1, 99999999, capacities, rates, nullptr) != 0) {
        std::fprintf(stderr, "vorn_settings_update failed\n");
        std::exit(1);
    }
}

void add_pairs(vorn_event_t *evt, const char *const (*pairs)[2], size_t n) {
    for (size_t i = 0; i < n; ++i) vorn_event_add_info(evt, pairs[i][0], pairs[i][1]);
}

const char *const kEntryPairs[][2] = {
    {"Layer", "php"},
    {"Label", "entry"},
    {"URL", "/shop/cart/add?item=42"},
    {"HTTP-Host", "shop.example.test"},
    {"HTTP-Method", "POST"},
    {"Remote-Host", "127.0.0.1"},
    {"Forwarded-For", "203.0.113.7"},
    {"Forwarded-Proto", "https"},
    {"PHP-SAPI", "fpm-fcgi"},
    {"SampleSource", "6"},
};

const char *const kExitPairs[][2] = {
    {"Layer", "php"},
    {"Label", "exit"},
    {"TransactionName", "/shop/cart"},
    {"Status", "200"},
    {"Content-Type", "text/html; charset=UTF-8"},
    {"Memory-Peak", "2097152"},
    {"Memory-Usage", "1048576"},
    {"Controller", "CartController"},
    {"Action", "add"},
    {"Domain", "shop.example.test"},
};

// One request as the PHP integration traces it. Returns 1 when it was traced.
int one_request() {
    vorn_decision_request_t request = {2, "shop", nullptr, -1, -1, -1, VORN_REQUEST_TYPE_REGULAR, nullptr, nullptr, 0};
    vorn_decision_result_t result;
    if (vorn_tracing_decisions(&request, &result) != 0 || !result.sampled) return 0;

    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    md.flags |= VORN_METADATA_FLAG_SAMPLED;

    vorn_event_t entry;
    vorn_event_init(&entry, &md, nullptr);
    add_pairs(&entry, kEntryPairs, sizeof kEntryPairs / sizeof kEntryPairs[0]);
    int sent = vorn_event_send(VORN_CHANNEL_EVENT, &entry, &md);
    vorn_event_destroy(&entry);

    vorn_event_t exit_event;
    vorn_metadata_create_event(&md, &exit_event);
    add_pairs(&exit_event, kExitPairs, sizeof kExitPairs / sizeof kExitPairs[0]);
    int sent_exit = vorn_event_send(VORN_CHANNEL_EVENT, &exit_event, &md);
    vorn_event_destroy(&exit_event);
    return sent > 0 && sent_exit > 0;
}

void BM_Request(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(one_request());
}
BENCHMARK(BM_Request);

// Instruction count mode: warm up, then collect over `requests` requests.
int measure(int requests) {
    for (int i = 0; i < 100; ++i) one_request();
    int traced = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < requests; ++i) traced += one_request();
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("requests: %d traced: %d\n", requests, traced);
    return traced == requests ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    init_library();
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0) {
        if (!RUNNING_ON_VALGRIND) {
            std::fprintf(stderr, "--callgrind: run under valgrind --tool=callgrind --collect-atstart=no\n");
            return 2;
        }
        return measure(argc > 2 ? std::atoi(argv[2]) : 1000);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
