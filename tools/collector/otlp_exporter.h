// OTLP export of the trace events the collector accepts. Three parties:
// the server threads hand over event documents (`accept`, never blocks: a
// full queue drops and counts), the assembly thread turns them into spans,
// the sending thread posts batches of spans over one keep-alive HTTP
// connection, retrying what the backend asks to be retried. Each queue has
// its own mutex; the counters are atomics read by the status writer.
#ifndef CORVATIDE_COLLECTOR_OTLP_EXPORTER_H
#define CORVATIDE_COLLECTOR_OTLP_EXPORTER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "otlp_encode.h"
#include "span_assembler.h"

namespace corvatide::collector::otlp {

struct ExporterConfig {
    std::string url;  // the traces URL (…/v1/traces)
    bool json = false;
    bool gzip = false;
    std::vector<std::string> headers;  // "Name: value"
    long timeout_ms = 10000;
    std::string ca_file;  // for https: the trusted certificates (empty: the system's)
    size_t event_queue = 65536;
    size_t span_queue = 8192;
    size_t batch_spans = 512;
    long batch_delay_ms = 200;
    int max_attempts = 6;
    long backoff_initial_ms = 500;
    long backoff_max_ms = 5000;
    long retry_after_max_ms = 60000;
    AssemblerOptions assembler;
    std::string out_dir;  // otlp.jsonl (one line per request) and otlp-status.json go here
};

// Reads the standard OTEL_EXPORTER_OTLP_* variables through `env` (which
// returns null for unset ones); flag values, when non-empty, win. False with
// `error` for values we cannot honour. `enabled` is false when no endpoint
// is configured at all.
bool configure(const std::string &endpoint_flag, const std::string &protocol_flag,
               const std::function<const char *(const char *)> &env, ExporterConfig &config, bool &enabled,
               std::string &error);

// The traces URL for a base endpoint ("http://host:4318" → ".../v1/traces").
std::string traces_url(const std::string &base);

// Whether an HTTP status asks for the same request again later.
bool retryable_status(long status);
// Milliseconds until attempt `retry` (1 = the first retry): Retry-After when
// the backend sent one (`retry_after_ms` ≥ 0, capped), otherwise exponential
// backoff with jitter drawn from `random` (half to the full step).
long retry_delay_ms(const ExporterConfig &config, int retry, long retry_after_ms, std::mt19937_64 &random);
// A Retry-After value (seconds or an HTTP date) in milliseconds from `now`, or -1.
long parse_retry_after(const std::string &value, int64_t now_unix);

struct ExporterCounters {
    std::atomic<uint64_t> events_received{0};
    std::atomic<uint64_t> events_dropped{0};     // event queue full
    std::atomic<uint64_t> events_unreadable{0};  // not a trace event with an X-Trace
    std::atomic<uint64_t> spans_dropped{0};      // span queue full
    std::atomic<uint64_t> spans_exported{0};     // accepted by the backend
    std::atomic<uint64_t> spans_rejected{0};     // refused in a partial success
    std::atomic<uint64_t> spans_failed{0};       // given up: other 4xx, attempts used up, or at shutdown
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> retries{0};
};

class Exporter {
  public:
    explicit Exporter(ExporterConfig config);
    ~Exporter();
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    void start();
    // Hands over one accepted trace event document. Never waits on the backend.
    void accept(const std::string &document);
    // Stops taking events, exports open spans as incomplete and tries, for
    // at most the request timeout, to send what is queued.
    void stop();

    const ExporterCounters &counters() const { return counters_; }
    std::string status_json() const;

  private:
    void assemble_loop();
    void send_loop();
    void send_batch(void *curl, std::vector<Span> &batch);
    void enqueue_span(Span &&span);
    void log_request(size_t spans, int attempt, long status, const std::string &outcome, const std::string &detail,
                     int64_t rejected);
    void write_status();

    ExporterConfig config_;
    ExporterCounters counters_;

    std::mutex events_mutex_;  // guards events_ and stopping_events_
    std::condition_variable events_ready_;
    std::deque<std::string> events_;
    bool stopping_events_ = false;

    std::mutex spans_mutex_;  // guards spans_, stopping_spans_, assembly_done_
    std::condition_variable spans_ready_;
    std::deque<Span> spans_;
    bool stopping_spans_ = false;
    bool assembly_done_ = false;
    std::chrono::steady_clock::time_point deadline_;  // after stop: give up sending then

    // Owned by the assembly thread; its counters are copied for the status.
    std::atomic<uint64_t> assembled_spans_{0}, incomplete_spans_{0}, orphan_events_{0}, ignored_events_{0},
        open_tasks_{0};

    std::mutex log_mutex_;  // guards log_
    std::FILE *log_ = nullptr;

    std::thread assembler_thread_, sender_thread_;
    bool started_ = false;
};

}  // namespace corvatide::collector::otlp

#endif
