// The collector reporter from the producer's side and the sender's side:
//  - vorn_reporter_ssl_send while the collector is down (4 producer threads):
//    what a request thread pays per event, p99 included (goal: under 10 us);
//  - sustained delivery of ~600-byte events to the local collector on
//    loopback: events per second acknowledged, and the event sender's CPU
//    time per 1,000 events;
//  - the metric path at 10,000 HTTP spans per second: spans the span queue
//    refused and the metric sender thread's share of one core.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reporter/ssl_reporter_private.h"
#include "support/local_collector.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/ssl_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;

// A BSON document {"Label": "...", "N": n} of exactly `size` bytes.
std::string event_doc(int n, size_t size) {
    std::string label(size - 27, 'x');
    std::string doc;
    auto int32le = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    doc += '\x02' + std::string("Label") + '\0' + int32le(static_cast<int32_t>(label.size() + 1)) + label + '\0';
    doc += '\x10' + std::string("N") + '\0' + int32le(n);
    return int32le(static_cast<int32_t>(doc.size() + 5)) + doc + '\0';
}

// A reporter built through the public initialiser, talking to localhost:port.
struct SslReporter {
    vorn_reporter_t record{};
    int rc;
    explicit SslReporter(int port, int flush_wait_ms, int bufsize = 0) {
        vorn_init_options_t options{};
        options.version = VORN_INIT_OPTIONS_VERSION;
        vorn_init_options_set_defaults(&options);
        std::string collector = "localhost:" + std::to_string(port);
        std::string trusted = key_path("test-ca.pem");
        options.collector = collector.c_str();
        options.trustedpath = trusted.c_str();
        options.service_key = "bench-key:bench";
        options.max_flush_wait_time = flush_wait_ms;
        if (bufsize > 0) options.bufsize = bufsize;
        rc = vorn_reporter_init_ssl(&record, &options);
    }
    ~SslReporter() {
        if (record.destroy) record.destroy(get());
    }
    vorn_ssl_reporter *get() const {
        return static_cast<vorn_ssl_reporter *>(static_cast<vorn_reporter_ext_t *>(record.context)->context);
    }
};

// The local collector (tests/support) with the settings file it serves, if
// any: `settings` is that file's text.
class Collector {
  public:
    explicit Collector(const std::string &settings = "") : collector_(start(settings_dir_, settings)) {}
    int port() const { return collector_->port(); }
    // CPU time of the collector process so far, in ms.
    double cpu_ms() const {
        std::ifstream stat("/proc/" + std::to_string(collector_->pid()) + "/stat");
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 1; i <= 15 && stat >> field; i++) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
    }

  private:
    static std::unique_ptr<LocalCollector> start(const TempDir &dir, const std::string &settings) {
        std::vector<std::string> extra;
        if (!settings.empty()) {
            write_file(dir.file("settings"), settings);
            extra = {"--settings", dir.file("settings")};
        }
        return std::make_unique<LocalCollector>("localhost", extra);
    }

    TempDir settings_dir_{"corvatide-bench"};  // outlives the collector, which reads it
    std::unique_ptr<LocalCollector> collector_;
};

// CPU time (ns) of this process's thread named `name`, from /proc.
uint64_t thread_cpu_ns(const std::string &name) {
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return 0;
    uint64_t ns = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream(base + "/schedstat") >> ns;  // first field: time on CPU, ns
    }
    closedir(dir);
    return ns;
}

// Google Benchmark's view: pushes per second with the collector down.
void BM_SslSendCollectorDown(benchmark::State &state) {
    static SslReporter *reporter = nullptr;
    if (state.thread_index() == 0) reporter = new SslReporter(unused_port(), 0);
    std::string event = event_doc(state.thread_index(), 600);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vorn_reporter_ssl_send(reporter->get(), VORN_CHANNEL_EVENT, event.data(), event.size()));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete reporter;
        reporter = nullptr;
    }
}
BENCHMARK(BM_SslSendCollectorDown)->Threads(1)->Threads(4)->UseRealTime();

void push_latency_figures() {
    const int kThreads = 4, kEach = 200000;
    SslReporter reporter(unused_port(), 0);
    if (reporter.rc != 0) {
        std::printf("push latency: reporter init failed (%d)\n", reporter.rc);
        return;
    }
    std::vector<std::vector<uint32_t>> latencies(kThreads);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++)
        producers.emplace_back([&, t] {
            std::string event = event_doc(t, 600);
            latencies[t].reserve(kEach);
            for (int i = 0; i < kEach; i++) {
                auto start = Clock::now();
                vorn_reporter_ssl_send(reporter.get(), VORN_CHANNEL_EVENT, event.data(), event.size());
                latencies[t].push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
            }
        });
    for (auto &t : producers) t.join();
    std::vector<uint32_t> all;
    for (auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[static_cast<size_t>(q * (all.size() - 1))] / 1000.0; };
    std::printf(
        "push latency, collector down, %d threads x %d pushes of 600 B: p50 %.2f us, p99 %.2f us, "
        "p99.9 %.2f us, max %.1f us (goal p99 < 10 us: %s); queue %zu/%zu, %llu dropped\n",
        kThreads, kEach, at(0.5), at(0.99), at(0.999), all.back() / 1000.0, at(0.99) < 10 ? "met" : "MISSED",
        reporter.get()->getQueueLength(), reporter.get()->getQueueSize() - 1,
        static_cast<unsigned long long>(reporter.get()->getOverflowedCount()));
}

void delivery_figures() {
    Collector collector;
    if (collector.port() <= 0) {
        std::printf("delivery: local collector not available (build tools/collector first)\n");
        return;
    }
    SslReporter reporter(collector.port(), 30000);
    if (reporter.rc != 0) {
        std::printf("delivery: reporter init failed (%d)\n", reporter.rc);
        return;
    }
    vorn_ssl_reporter *ssl = reporter.get();
    // Wait for the connection, so that the figure is about delivery.
    for (int i = 0; i < 200 && ssl->getServerResponse() != 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const int kRate = 25000, kSeconds = 4, kTotal = kRate * kSeconds;
    std::string event = event_doc(0, 600);
    uint64_t cpu_before = thread_cpu_ns("vorn-events");
    double collector_cpu_before = collector.cpu_ms();
    auto start = Clock::now();
    for (int i = 0; i < kTotal; i++) {
        // Paced in steps of 1 ms so that the queue sees a steady stream.
        if (i % (kRate / 1000) == 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
        vorn_reporter_ssl_send(ssl, VORN_CHANNEL_EVENT, event.data(), event.size());
    }
    bool drained = ssl->flush(30000);
    while (ssl->getSentCount() + ssl->getOverflowedCount() < static_cast<uint64_t>(kTotal) &&
           Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t cpu_ns = thread_cpu_ns("vorn-events") - cpu_before;
    uint64_t sent = ssl->getSentCount();
    double collector_ms = collector.cpu_ms() - collector_cpu_before;
    std::printf(
        "delivery to the local collector: %d events of 600 B offered at %d/s; %llu acknowledged in %.2f s = "
        "%.0f events/s (goal >= 20000/s: %s), %llu dropped, flush %s; event sender CPU %.3f ms per 1000 "
        "events (collector process: %.1f ms CPU per 1000)\n",
        kTotal, kRate, static_cast<unsigned long long>(sent), seconds, sent / seconds,
        sent / seconds >= 20000 ? "met" : "MISSED", static_cast<unsigned long long>(ssl->getOverflowedCount()),
        drained ? "drained" : "timed out", sent ? cpu_ns / 1e6 / (sent / 1000.0) : 0.0,
        sent ? collector_ms / (sent / 1000.0) : 0.0);
}

// The whole metric path at 10,000 HTTP spans per second from one producer
// thread, through the reporter's span slots (ready, then send) as the library
// calls them, with the metric sender flushing to the local collector every
// second: spans taken vs. refused, and the metric sender's share of a core.
// bufsize 0: the default buffer size.
void metric_path_figures(int bufsize) {
    const char *settings =
        "[setting]\n"
        "type = DEFAULT_SAMPLE_RATE\n"
        "flags = SAMPLE_START,SAMPLE_THROUGH_ALWAYS,TRIGGER_TRACE\n"
        "value = 1000000\n"
        "ttl = 120\n"
        "arg.BucketCapacity = double:1000\n"
        "arg.BucketRate = double:1000\n"
        "arg.MetricsFlushInterval = int32:1\n";
    Collector collector(settings);
    if (collector.port() <= 0) {
        std::printf("metric path: local collector not available (build tools/collector first)\n");
        return;
    }
    SslReporter reporter(collector.port(), 0, bufsize);
    if (reporter.rc != 0) {
        std::printf("metric path: reporter init failed (%d)\n", reporter.rc);
        return;
    }
    vorn_reporter_t &slots = reporter.record;
    void *context = vorn_reporter_get_context(&slots);
    for (int i = 0; i < 200 && reporter.get()->getServerResponse() != 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<std::string> names;
    for (int i = 0; i < 200; i++) names.push_back("/shop/item/" + std::to_string(i));
    const int kRate = 10000, kSeconds = 5, kTotal = kRate * kSeconds;
    uint64_t refused = 0;
    uint64_t cpu_before = thread_cpu_ns("vorn-metrics");
    auto start = Clock::now();
    for (int i = 0; i < kTotal; i++) {
        if (i % (kRate / 1000) == 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
        if (!slots.span_ready(context)) {
            refused++;
            continue;
        }
        slots.send_http_span(context, "shop", names[i % names.size()].c_str(), 1000 + 37 * (i % 997),
                             i % 10 ? 200 : 500, i % 3 ? "GET" : "POST", i % 10 == 0);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t cpu_ns = thread_cpu_ns("vorn-metrics") - cpu_before;
    double share = 100.0 * cpu_ns / 1e9 / seconds;
    std::string queue = bufsize > 0 ? "buffer size " + std::to_string(bufsize) : "default buffer size";
    std::printf(
        "metric path: %d HTTP spans offered at %d/s over %.2f s (200 transactions, metrics flushed every 1 s to the "
        "local collector, %s): %llu refused by the span queue (%.1f%%); metric sender CPU %.1f ms = %.2f%% "
        "of one core (goal < 5%% while keeping up: %s)\n",
        kTotal, kRate, seconds, queue.c_str(), static_cast<unsigned long long>(refused), 100.0 * refused / kTotal,
        cpu_ns / 1e6, share, share < 5.0 && refused == 0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
    // The library's own default reporter must not start: make "null" current.
    vorn_init_reporter("null", nullptr);
    // Host identification's cloud probe stays on loopback (a closed port).
    setenv("CORVATIDE_EC2_METADATA_ADDRESS", "127.0.0.1:1", 0);
    vorn_ssl_timing.start_pause_ms = 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    push_latency_figures();
    delivery_figures();
    metric_path_figures(0);
    metric_path_figures(10000);
    benchmark::Shutdown();
    return 0;
}
