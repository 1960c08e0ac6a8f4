/*
 * Turns a stream of trace events into OTLP spans, grouped by task id. `add` finds or creates the
 * task, stamps the event's time and dispatches it: entries open spans, exits close them, and info
 * and error events annotate the open span their edges lead into. Every handled event records its
 * op id, so that later events can resolve their edges to a span. `close` ends a span together with
 * its still-open children, and `finish` sets its kind and status and hands it to the sink. A task
 * is erased once no span of it is open; `expire`, `flush_all` and the task limit end the rest by
 * closing their outermost open spans as incomplete.
 */
#include "span_assembler.h"

#include <chrono>

namespace corvatide::collector::otlp {

namespace {

// Marker attribute set to true on every span that ended without its own exit event.
const char kIncomplete[] = "corvatide.incomplete";

bool has(const Attributes &attributes, const char *key) {
    return find_attribute(attributes, key) != nullptr;
}

// A number from an integer attribute or a decimal text.
int64_t number_of(const Value *v) {
    // Reads the integer part: a double is truncated, and text uses strtoll, so "404 Not Found"
    // gives 404 and non-numeric text gives 0.
    if (v == nullptr) return 0;
    if (v->type == Value::kInt) return v->integer;
    if (v->type == Value::kDouble) return static_cast<int64_t>(v->number);
    if (v->type == Value::kString) return std::strtoll(v->text.c_str(), nullptr, 10);
    return 0;
}

// Database, remote call and cache spans: the keys their instrumentation
// always sends.
bool is_client(const Span &span) {
    const Value *spec = find_attribute(span.attributes, "Spec");
    if (spec && spec->type == Value::kString &&
        (spec->text == "query" || spec->text == "cache" || spec->text == "rsc")) {
        return true;
    }
    for (const char *key : {"IsService", "RemoteURL", "Query", "KVOp", "Flavor", "HTTPStatus"}) {
        if (has(span.attributes, key)) return true;
    }
    return false;
}

uint64_t wall_clock_ns() {
    // Fallback time for events without a timestamp, in nanoseconds since the Unix epoch.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

void SpanAssembler::add(const Event &event, uint64_t now_ns) {
    // Labels other than entry, exit, info and error are counted and skipped before any task is
    // created.
    counters_.events++;
    const bool is_entry = event.label == "entry", is_exit = event.label == "exit";
    const bool is_info = event.label == "info", is_error = event.label == "error";
    if (!is_entry && !is_exit && !is_info && !is_error) {
        counters_.ignored_events++;
        return;
    }
    // The raw task id bytes (task_len of them) are the map key, so ids of different lengths never
    // share a task.
    std::string key(reinterpret_cast<const char *>(event.task_id.data()), event.task_len);
    auto it = tasks_.find(key);
    if (it == tasks_.end()) {
        // At the task limit the least recently active task is dropped first; its open spans are
        // exported as incomplete.
        if (tasks_.size() >= options_.max_tasks) {
            auto oldest = tasks_.begin();
            for (auto t = tasks_.begin(); t != tasks_.end(); ++t) {
                if (t->second.last_activity_ns < oldest->second.last_activity_ns) oldest = t;
            }
            drop_task(oldest);
        }
        it = tasks_.emplace(std::move(key), Task()).first;
        Task &task = it->second;
        // The trace id takes at most the first 16 bytes of the task id; shorter ids leave the rest
        // zero.
        std::copy_n(event.task_id.begin(), std::min<size_t>(16, event.task_len), task.trace_id.begin());
        task.task_hex = hex(event.task_id.data(), event.task_len, true);
    }
    Task &task = it->second;
    task.last_activity_ns = now_ns;
    // Past the op limit the event is still counted as activity but otherwise ignored.
    if (task.ops.size() >= options_.max_ops_per_task) {
        counters_.ignored_events++;
        return;
    }
    // Event timestamps are microseconds, so 1700 µs becomes 1700000 ns; last_timestamp_ns keeps
    // the latest seen, used when the task is dropped.
    const uint64_t ts = event.timestamp_us > 0 ? static_cast<uint64_t>(event.timestamp_us) * 1000 : wall_clock_ns();
    if (ts > task.last_timestamp_ns) task.last_timestamp_ns = ts;

    const uint64_t process = process_of(event);
    if (is_entry) {
        entry(task, event, ts, process);
    } else if (is_exit) {
        exit(task, event, ts, process);
    } else {
        info(task, event, ts, is_error, process);
    }
    // A task lives as long as one of its spans is open.
    if (task.open.empty()) tasks_.erase(it);
}

uint64_t SpanAssembler::process_of(const Event &event) {
    const Value *tid = find_attribute(event.attributes, "TID");
    if (tid == nullptr || tid->type != Value::kInt) return 0;
    // Events without an integer TID get process 0; otherwise host and TID are mixed, and a mix
    // that comes out 0 is mapped to 1 so 0 keeps meaning "unknown".
    const uint64_t id =
        std::hash<std::string>()(event.hostname) ^ (static_cast<uint64_t>(tid->integer) * 0x9E3779B97F4A7C15ull);
    return id == 0 ? 1 : id;
}

const SpanAssembler::Op *SpanAssembler::resolve(const Task &task, const Event &event, uint64_t process) const {
    const Op *other_process = nullptr;
    // Edges are tried from the last to the first: the first known op in the same process wins,
    // otherwise the first known op from another process, otherwise null.
    for (auto edge = event.edges.rbegin(); edge != event.edges.rend(); ++edge) {
        auto found = task.ops.find(*edge);
        if (found == task.ops.end()) continue;
        if (same_process(found->second.process, process)) return &found->second;
        if (other_process == nullptr) other_process = &found->second;
    }
    return other_process;
}

void SpanAssembler::entry(Task &task, const Event &event, uint64_t ts, uint64_t process) {
    // A repeated op id would overwrite the open span and op entry, so only the first entry is
    // kept.
    if (task.ops.count(event.op_id) != 0) {
        counters_.ignored_events++;  // an op id seen twice: keep the first
        return;
    }
    const Op *where = resolve(task, event, process);
    OpenSpan open;
    Span &span = open.span;
    span.trace_id = task.trace_id;
    span.span_id = event.op_id;
    if (where != nullptr) {
        span.parent_span_id = where->in_span;
        // The span starts a new local tree when its parent op came from a non-local op or from
        // another process.
        open.remote_or_root = !where->local || !same_process(where->process, process);
    } else {
        // No edge is known yet: the last edge is still used as the parent id, so the span links to
        // a parent exported elsewhere.
        span.parent_span_id = event.edges.empty() ? 0 : event.edges.back();
    }
    span.name = event.layer.empty() ? "unknown" : event.layer;
    span.start_unix_nano = ts;
    span.attributes.reserve(event.attributes.size() + 1);
    // The task id goes first; event attributes then keep their first position through
    // set_attribute.
    span.attributes.emplace_back("xtrace.task_id", Value::of_string(task.task_hex));
    for (const auto &a : event.attributes) set_attribute(span.attributes, a.first, a.second);
    span.host_name = event.hostname;
    open.service_name = event.service_name;
    if (!open.remote_or_root) {
        auto parent = task.open.find(span.parent_span_id);
        // Registering with the local parent lets close end this span if the parent ends first.
        if (parent != task.open.end()) parent->second.children.push_back(span.span_id);
    }
    task.open.emplace(event.op_id, std::move(open));
    task.ops[event.op_id] = Op{event.op_id, true, process};
}

void SpanAssembler::orphan(Task &task, const Event &event, const Op *where, uint64_t process) {
    counters_.orphan_events++;
    Op copy = where ? *where : Op{};  // before the map may grow
    copy.process = process;
    task.ops[event.op_id] = copy;
}

void SpanAssembler::exit(Task &task, const Event &event, uint64_t ts, uint64_t process) {
    const Op *where = resolve(task, event, process);
    // An exit must lead, through a local op, into a span still open; otherwise it only records its
    // op as an orphan.
    if (where == nullptr || !where->local || task.open.count(where->in_span) == 0) {
        orphan(task, event, where, process);
        return;
    }
    // An exit names its layer: when the span the edge leads into is of
    // another layer, that span's own exit went missing and the exit closes
    // the nearest enclosing span of its layer.
    uint64_t target = where->in_span;
    if (!event.layer.empty()) {
        // Example: open spans A (layer "http") and its child B (layer "db"), with B's exit lost;
        // an "http" exit whose edge leads into B walks B, then A, and closes A, which closes B as
        // incomplete. The walk stops at a root or remote span, and without a match the edge's span
        // is closed.
        for (uint64_t id = target;;) {
            auto open = task.open.find(id);
            if (open == task.open.end()) break;
            if (open->second.span.name == event.layer) {
                target = id;
                break;
            }
            if (open->second.remote_or_root) break;
            id = open->second.span.parent_span_id;
        }
    }
    OpenSpan &open = task.open.at(target);
    for (const auto &a : event.attributes) set_attribute(open.span.attributes, a.first, a.second);
    if (open.service_name.empty()) open.service_name = event.service_name;
    if (open.span.host_name.empty()) open.span.host_name = event.hostname;
    // Taken before close, which erases the open span: later events following this exit belong to
    // the parent span, locally only if the closed span was not a root or remote.
    const Op after{open.span.parent_span_id, !open.remote_or_root, process};
    close(task, target, ts, &event);
    task.ops[event.op_id] = after;
}

void SpanAssembler::info(Task &task, const Event &event, uint64_t ts, bool is_error, uint64_t process) {
    const Op *where = resolve(task, event, process);
    auto open = where && where->local ? task.open.find(where->in_span) : task.open.end();
    if (open == task.open.end()) {
        orphan(task, event, where, process);
        return;
    }
    Span &span = open->second.span;
    if (is_error) {
        // Error events become an "exception" span event; the known error keys are renamed, every
        // other key keeps its name.
        SpanEvent exception;
        exception.time_unix_nano = ts;
        exception.name = "exception";
        for (const auto &a : event.attributes) {
            const std::string &k = a.first;
            const char *name = k == "ErrorClass"  ? "exception.type"
                               : k == "ErrorMsg"  ? "exception.message"
                               : k == "Backtrace" ? "exception.stacktrace"
                                                  : k.c_str();
            set_attribute(exception.attributes, name, a.second);
        }
        span.events.push_back(std::move(exception));
    } else {
        for (const auto &a : event.attributes) set_attribute(span.attributes, a.first, a.second);
    }
    const Op here{where->in_span, true, process};
    task.ops[event.op_id] = here;
}

void SpanAssembler::close(Task &task, uint64_t id, uint64_t end_ns, const Event *exit_event) {
    auto found = task.open.find(id);
    if (found == task.open.end()) return;
    // The span leaves task.open before its children are closed, so their closes find no parent and
    // leave open.children untouched while it is iterated.
    OpenSpan open = std::move(found->second);
    task.open.erase(found);
    if (!open.remote_or_root) {
        auto parent = task.open.find(open.span.parent_span_id);
        if (parent != task.open.end()) {
            auto &siblings = parent->second.children;
            for (size_t i = 0; i < siblings.size(); i++) {
                if (siblings[i] == id) {
                    siblings.erase(siblings.begin() + i);
                    break;
                }
            }
        }
    }
    // Children still open lost their exits: they end with this span.
    for (uint64_t child : open.children) close(task, child, end_ns, nullptr);
    open.children.clear();
    // End times before the start, e.g. a fallback or stale timestamp, are raised to the start so
    // no span has negative length.
    open.span.end_unix_nano = end_ns < open.span.start_unix_nano ? open.span.start_unix_nano : end_ns;
    finish(std::move(open), exit_event == nullptr);
}

void SpanAssembler::finish(OpenSpan &&open, bool incomplete) {
    Span &span = open.span;
    // Client tests come first, so a span carrying HTTPStatus is a client span even when it is also
    // a root with Method.
    if (is_client(span)) {
        span.kind = kKindClient;
        const Value *status = find_attribute(span.attributes, "HTTPStatus");
        // number_of reads text too, so HTTPStatus "503" counts as an error; a missing value reads
        // 0 and leaves the status unset.
        if (number_of(status) >= 400) span.status = kStatusError;
    } else if (open.remote_or_root && (has(span.attributes, "HTTP-Host") || has(span.attributes, "Method"))) {
        span.kind = kKindServer;
        if (number_of(find_attribute(span.attributes, "Status")) >= 500) span.status = kStatusError;
    } else {
        span.kind = kKindInternal;
    }
    if (incomplete) {
        set_attribute(span.attributes, kIncomplete, Value::of_bool(true));
        counters_.incomplete_spans++;
    }
    span.service_name = open.service_name.empty() ? options_.default_service_name : open.service_name;
    counters_.spans++;
    sink_(std::move(span));
}

void SpanAssembler::drop_task(std::unordered_map<std::string, Task>::iterator it) {
    Task &task = it->second;
    // Close the outermost open spans; their descendants follow.
    while (!task.open.empty()) {
        // From an arbitrary open span, climb to its outermost open ancestor within the local tree;
        // closing that also closes every open descendant.
        uint64_t id = task.open.begin()->first;
        for (;;) {
            const OpenSpan &o = task.open.at(id);
            if (o.remote_or_root || task.open.count(o.span.parent_span_id) == 0) break;
            id = o.span.parent_span_id;
        }
        // Dropped spans end at the latest event time of the task, not the current time.
        close(task, id, task.last_timestamp_ns, nullptr);
    }
    tasks_.erase(it);
}

void SpanAssembler::expire(uint64_t now_ns) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        // The successor is taken first because drop_task erases the current entry.
        auto next = std::next(it);
        // A task is expired once it has been idle for at least task_timeout_ns.
        if (now_ns - it->second.last_activity_ns >= options_.task_timeout_ns) drop_task(it);
        it = next;
    }
}

void SpanAssembler::flush_all() {
    while (!tasks_.empty()) drop_task(tasks_.begin());
}

}  // namespace corvatide::collector::otlp
