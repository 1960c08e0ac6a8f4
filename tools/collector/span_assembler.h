// Turns each task's event stream into spans. One instance belongs to one
// thread (the exporter's assembly thread); it takes no locks.
//
// A span is an entry event and the exit that closes it. Which span an event
// belongs to follows from its edge: an edge to an entry leaves you in that
// span, to an exit in the parent of the span it closed, to an info or error
// event in the span that event sits in. An entry whose edge names an op id
// never seen here has that op id as its (remote) parent, and so does one
// whose edge leads into a span of another process (a service calling
// another that reports here too): the callee's request is a root of its
// own process, neither closed with the caller's span nor of a child's kind.
#ifndef CORVATIDE_COLLECTOR_SPAN_ASSEMBLER_H
#define CORVATIDE_COLLECTOR_SPAN_ASSEMBLER_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "otlp_span.h"

namespace corvatide::collector::otlp {

struct AssemblerOptions {
    // A task with no new event for this long has its open spans exported as
    // incomplete and its index dropped.
    uint64_t task_timeout_ns = 120ull * 1000000000ull;
    size_t max_tasks = 100000;        // open tasks; beyond this the least recently active one times out
    size_t max_ops_per_task = 20000;  // events remembered per task; more are counted and ignored
    std::string default_service_name = "corvatide";
};

struct AssemblerCounters {
    uint64_t events = 0;
    uint64_t spans = 0;
    uint64_t incomplete_spans = 0;  // exported without their exit (timeout, or closed with a parent)
    uint64_t orphan_events = 0;     // exits and info/error events whose span is unknown or already closed
    uint64_t ignored_events = 0;    // other labels, or tasks over their op limit
};

class SpanAssembler {
  public:
    using Sink = std::function<void(Span &&)>;

    SpanAssembler(AssemblerOptions options, Sink sink) : options_(std::move(options)), sink_(std::move(sink)) {}

    // `now_ns` is a monotonic clock reading, used only for timeouts.
    void add(const Event &event, uint64_t now_ns);
    // Exports the open spans of tasks idle longer than the timeout.
    void expire(uint64_t now_ns);
    // Exports every open span as incomplete (at shutdown).
    void flush_all();

    size_t open_tasks() const { return tasks_.size(); }
    const AssemblerCounters &counters() const { return counters_; }

  private:
    struct OpenSpan {
        Span span;
        bool remote_or_root = true;  // its parent is not a span of this task seen here
        bool is_http_server = false;
        std::vector<uint64_t> children;  // open child spans
        std::string service_name;
    };
    // What an event leaves the trace in: the span an edge to it points into.
    struct Op {
        uint64_t in_span = 0;  // 0: outside any span
        bool local = false;    // in_span is a span of this task seen here (else remote or none)
        uint64_t process = 0;  // process_of() the event
    };
    struct Task {
        std::array<uint8_t, 16> trace_id{};
        std::string task_hex;
        std::unordered_map<uint64_t, Op> ops;
        std::unordered_map<uint64_t, OpenSpan> open;
        uint64_t last_activity_ns = 0;
        uint64_t last_timestamp_ns = 0;
    };

    void entry(Task &task, const Event &event, uint64_t ts, uint64_t process);
    void exit(Task &task, const Event &event, uint64_t ts, uint64_t process);
    void info(Task &task, const Event &event, uint64_t ts, bool is_error, uint64_t process);
    // Where the event's edges lead: its last edge to a known event of its
    // own process (the sending thread's own predecessor; edges to other
    // processes come before it), else its last edge to a known event, or
    // null when no edge is known.
    const Op *resolve(const Task &task, const Event &event, uint64_t process) const;
    // Which sending thread an event comes from: its host and thread id
    // ("TID", on every event the agent sends), or 0 when it has no thread id.
    static uint64_t process_of(const Event &event);
    static bool same_process(uint64_t a, uint64_t b) { return a == 0 || b == 0 || a == b; }
    // Closes `id` and its open descendants (those marked incomplete).
    void close(Task &task, uint64_t id, uint64_t end_ns, const Event *exit_event);
    void finish(OpenSpan &&open, bool incomplete);
    void orphan(Task &task, const Event &event, const Op *where, uint64_t process);
    void drop_task(std::unordered_map<std::string, Task>::iterator it);

    AssemblerOptions options_;
    Sink sink_;
    std::unordered_map<std::string, Task> tasks_;  // key: the task id bytes
    AssemblerCounters counters_;
};

}  // namespace corvatide::collector::otlp

#endif
