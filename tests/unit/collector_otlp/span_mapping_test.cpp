// The event stream → span mapping, as a table: each case is a task's events
// in arrival order and the spans that must come out, in export order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "span_assembler.h"

using namespace corvatide::collector::otlp;

namespace {

// One event row: label and layer, op id, the ops it has edges to, its timestamp in microseconds
// and its attributes.
struct In {
    const char *label;
    const char *layer;
    uint64_t op;
    std::vector<uint64_t> edges;
    int64_t ts_us;
    Attributes attributes;
};

// One expected span. Times are in microseconds and compared after multiplying by 1000; incomplete
// means the corvatide.incomplete attribute is present; exceptions counts the span's events.
struct Out {
    uint64_t id;
    uint64_t parent;
    const char *name;
    SpanKind kind;
    int64_t start_us, end_us;
    bool incomplete;
    StatusCode status;
    std::vector<std::string> keys;  // attributes that must be present
    size_t exceptions;
};

// One table case; orphans is the expected orphan_events counter after all its events.
struct Case {
    const char *name;
    std::vector<In> events;
    std::vector<Out> spans;
    uint64_t orphans;
    bool expire;  // let the task time out after the events
};

// HTTP request keys; roots without them come out internal instead of server, as the CLI case
// shows.
const Attributes kHttp{{"HTTP-Host", Value::of_string("example.test")}, {"Method", Value::of_string("GET")}};

// Attributes as the sending thread stamps them on every event.
Attributes with_thread(Attributes attributes, int64_t tid) {
    // Different TID values mark events of different processes in the cross-process case.
    attributes.emplace_back("TID", Value::of_int(tid));
    return attributes;
}

// Spans are expected in the order they are emitted, which is the order they close, a child before
// its parent. Each edge points at an earlier op; the parent is the open span the last known edge
// leads into, and an edge to an op never seen acts as a remote parent only when no known edge
// exists. An exit stamped before its entry ends the span at its start, 200 to 200.
const std::vector<Case> kCases = {
    {"nesting",
     {{"entry", "PHP", 0xA0, {}, 100, kHttp},
      {"entry", "php_pdo", 0xB0, {0xA0}, 110, {{"Flavor", Value::of_string("mysql")}}},
      {"exit", "php_pdo", 0xB1, {0xB0}, 120, {{"RemoteHost", Value::of_string("db")}}},
      {"exit", "PHP", 0xA1, {0xB1}, 150, {{"Status", Value::of_int(200)}}}},
     {{0xB0, 0xA0, "php_pdo", kKindClient, 110, 120, false, kStatusUnset, {"Flavor", "RemoteHost"}, 0},
      {0xA0, 0, "PHP", kKindServer, 100, 150, false, kStatusUnset, {"HTTP-Host", "Status", "xtrace.task_id"}, 0}},
     0,
     false},
    {"siblings: an edge to a child's exit leads back into the parent",
     {{"entry", "PHP", 0xA0, {}, 100, kHttp},
      {"entry", "memcached", 0xB0, {0xA0}, 110, {{"KVOp", Value::of_string("get")}}},
      {"exit", "memcached", 0xB1, {0xB0}, 111, {}},
      {"entry", "cURL", 0xC0, {0xB1}, 112, {{"IsService", Value::of_int(1)}}},
      {"exit", "cURL", 0xC1, {0xC0}, 113, {{"HTTPStatus", Value::of_int(404)}}},
      {"exit", "PHP", 0xA1, {0xC1}, 120, {{"Status", Value::of_int(503)}}}},
     {{0xB0, 0xA0, "memcached", kKindClient, 110, 111, false, kStatusUnset, {"KVOp"}, 0},
      {0xC0, 0xA0, "cURL", kKindClient, 112, 113, false, kStatusError, {"HTTPStatus"}, 0},
      {0xA0, 0, "PHP", kKindServer, 100, 120, false, kStatusError, {"Status"}, 0}},
     0,
     false},
    {"info events merge into their span; error events become exceptions",
     {{"entry", "PHP", 0xA0, {}, 100, kHttp},
      {"entry", "laravel", 0xB0, {0xA0}, 101, {}},
      {"info", "laravel", 0xB2, {0xB0}, 102, {{"Route", Value::of_string("/x")}}},
      {"error",
       "PHP",
       0xB3,
       {0xB2},
       103,
       {{"Spec", Value::of_string("error")},
        {"ErrorClass", Value::of_string("WARNING")},
        {"ErrorMsg", Value::of_string("oops")},
        {"Backtrace", Value::of_string("#0 x.php(1)")}}},
      {"exit", "laravel", 0xB1, {0xB3}, 104, {}},
      {"info", "PHP", 0xA2, {0xB1}, 105, {{"Controller", Value::of_string("C")}}},
      {"exit", "PHP", 0xA1, {0xA2}, 106, {}}},
     {{0xB0, 0xA0, "laravel", kKindInternal, 101, 104, false, kStatusUnset, {"Route"}, 1},
      {0xA0, 0, "PHP", kKindServer, 100, 106, false, kStatusUnset, {"Controller"}, 0}},
     0,
     false},
    {"a child without exit ends, incomplete, with its parent",
     {{"entry", "PHP", 0xA0, {}, 100, kHttp},
      {"entry", "php_mysqli", 0xB0, {0xA0}, 110, {{"Query", Value::of_string("SELECT 1")}}},
      {"exit", "PHP", 0xA1, {0xB0}, 130, {}}},
     {{0xB0, 0xA0, "php_mysqli", kKindClient, 110, 130, true, kStatusUnset, {"corvatide.incomplete"}, 0},
      {0xA0, 0, "PHP", kKindServer, 100, 130, false, kStatusUnset, {}, 0}},
     0,
     false},
    {"a root without exit times out, incomplete, ending at the task's last event",
     {{"entry", "PHP", 0xA0, {}, 100, kHttp},
      {"entry", "cURL", 0xB0, {0xA0}, 110, {}},
      {"exit", "cURL", 0xB1, {0xB0}, 140, {}}},
     {{0xB0, 0xA0, "cURL", kKindInternal, 110, 140, false, kStatusUnset, {}, 0},
      {0xA0, 0, "PHP", kKindServer, 100, 140, true, kStatusUnset, {"corvatide.incomplete"}, 0}},
     0,
     true},
    {"an exit without entry, and info outside any span, make no span",
     {{"exit", "PHP", 0xA1, {0x99}, 100, {}}, {"info", "PHP", 0xA2, {0xA1}, 101, {}}},
     {},
     2,
     false},
    {"an edge to an op never seen is a remote parent; no HTTP keys: internal (CLI)",
     {{"entry", "PHP", 0xA0, {0x77}, 100, {}}, {"exit", "PHP", 0xA1, {0xA0}, 101, {}}},
     {{0xA0, 0x77, "PHP", kKindInternal, 100, 101, false, kStatusUnset, {}, 0}},
     0,
     false},
    {"the last known edge wins over one to another process",
     {{"entry", "PHP", 0xA0, {}, 100, kHttp},
      {"entry", "cURL", 0xB0, {0xA0}, 101, {}},
      {"exit", "cURL", 0xB1, {0x55, 0xB0}, 102, {}},
      {"exit", "PHP", 0xA1, {0x55, 0xB1}, 103, {}}},
     {{0xB0, 0xA0, "cURL", kKindInternal, 101, 102, false, kStatusUnset, {}, 0},
      {0xA0, 0, "PHP", kKindServer, 100, 103, false, kStatusUnset, {}, 0}},
     0,
     false},
    {"a call into another process (another thread id): the callee's request is a server span with the "
     "client span as its remote parent, whichever of the two ends first",
     {{"entry", "PHP", 0xA0, {}, 100, with_thread(kHttp, 7)},
      {"entry", "cURL", 0xB0, {0xA0}, 110, with_thread({{"IsService", Value::of_int(1)}}, 7)},
      {"entry", "PHP", 0xC0, {0xB0}, 120, with_thread(kHttp, 8)},
      {"exit", "cURL", 0xB1, {0xC1, 0xB0}, 150, with_thread({{"HTTPStatus", Value::of_int(200)}}, 7)},
      {"entry", "PHP", 0xD0, {0xB0}, 130, with_thread(kHttp, 9)},
      {"exit", "PHP", 0xA1, {0xB1}, 160, with_thread({}, 7)},
      {"exit", "PHP", 0xC1, {0xC0}, 140, with_thread({{"Status", Value::of_int(200)}}, 8)},
      {"exit", "PHP", 0xD1, {0xD0}, 145, with_thread({}, 9)}},
     {{0xB0, 0xA0, "cURL", kKindClient, 110, 150, false, kStatusUnset, {"HTTPStatus"}, 0},
      {0xA0, 0, "PHP", kKindServer, 100, 160, false, kStatusUnset, {}, 0},
      {0xC0, 0xB0, "PHP", kKindServer, 120, 140, false, kStatusUnset, {"Status"}, 0},
      {0xD0, 0xB0, "PHP", kKindServer, 130, 145, false, kStatusUnset, {}, 0}},
     0,
     false},
    {"an exit is not earlier than its entry",
     {{"entry", "PHP", 0xA0, {}, 200, {}}, {"exit", "PHP", 0xA1, {0xA0}, 150, {}}},
     {{0xA0, 0, "PHP", kKindInternal, 200, 200, false, kStatusUnset, {}, 0}},
     0,
     false},
};

// Every event gets the same 20-byte task id, 0x10 to 0x23, so all events of a case form one task
// and only the row's fields vary.
Event make_event(const In &in) {
    Event e;
    e.label = in.label;
    e.layer = in.layer;
    for (size_t i = 0; i < 20; i++) e.task_id[i] = static_cast<uint8_t>(0x10 + i);
    e.task_len = 20;
    e.op_id = in.op;
    e.edges = in.edges;
    e.timestamp_us = in.ts_us;
    e.hostname = "web1";
    e.attributes = in.attributes;
    return e;
}

}  // namespace

TEST(SpanMapping, Table) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Span> spans;
        // The sink collects spans in emission order for comparison with the table.
        SpanAssembler assembler(AssemblerOptions(), [&](Span &&s) { spans.push_back(std::move(s)); });
        // now is the arrival clock passed to add, in the same unit as task_timeout_ns, one apart
        // per event and independent of the event timestamps.
        uint64_t now = 1000;
        for (const In &in : c.events) assembler.add(make_event(in), now++);
        if (c.expire) {
            // The last event arrived at now - 1: expiring at now + 1 is too early, while now +
            // task_timeout_ns is the timeout plus one later and closes the task.
            assembler.expire(now + 1);
            EXPECT_EQ(assembler.open_tasks(), 1u) << "not yet idle long enough";
            assembler.expire(now + AssemblerOptions().task_timeout_ns);
        }
        // Every case must end with no task open, through its root's exit or through expiry.
        EXPECT_EQ(assembler.open_tasks(), 0u);
        EXPECT_EQ(assembler.counters().orphan_events, c.orphans);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (size_t i = 0; i < spans.size(); i++) {
            const Span &s = spans[i];
            const Out &o = c.spans[i];
            SCOPED_TRACE(o.name);
            EXPECT_EQ(s.span_id, o.id);
            EXPECT_EQ(s.parent_span_id, o.parent);
            EXPECT_EQ(s.name, o.name);
            EXPECT_EQ(s.kind, o.kind);
            EXPECT_EQ(s.start_unix_nano, uint64_t(o.start_us) * 1000);
            EXPECT_EQ(s.end_unix_nano, uint64_t(o.end_us) * 1000);
            EXPECT_EQ(find_attribute(s.attributes, "corvatide.incomplete") != nullptr, o.incomplete);
            EXPECT_EQ(s.status, o.status);
            for (const auto &key : o.keys) EXPECT_NE(find_attribute(s.attributes, key), nullptr) << key;
            EXPECT_EQ(s.events.size(), o.exceptions);
            // Trace id: the task id's first 16 bytes; the whole id as an attribute.
            EXPECT_EQ(s.trace_id[0], 0x10);
            EXPECT_EQ(s.trace_id[15], 0x1F);
            const Value *task = find_attribute(s.attributes, "xtrace.task_id");
            ASSERT_NE(task, nullptr);
            // The attribute is the whole 20-byte id in uppercase hex.
            EXPECT_EQ(task->text, "101112131415161718191A1B1C1D1E1F20212223");
            EXPECT_EQ(s.host_name, "web1");
            // No event here carries a service name, so spans get the default one.
            EXPECT_EQ(s.service_name, "corvatide");
        }
    }
}

// An error event inside a span becomes one exception event: ErrorClass, ErrorMsg and Backtrace are
// renamed to exception.type, exception.message and exception.stacktrace, other keys such as
// ErrorLevel keep their name, and the time is 11 µs as 11000 ns. The entry's service name shows up
// on the span.
TEST(SpanMapping, ExceptionAttributesAndResource) {
    std::vector<Span> spans;
    SpanAssembler assembler(AssemblerOptions(), [&](Span &&s) { spans.push_back(std::move(s)); });
    Event entry = make_event({"entry", "PHP", 1, {}, 10, {}});
    entry.service_name = "shop";
    assembler.add(entry, 1);
    assembler.add(make_event({"error",
                              "PHP",
                              2,
                              {1},
                              11,
                              {{"ErrorClass", Value::of_string("E")},
                               {"ErrorMsg", Value::of_string("m")},
                               {"Backtrace", Value::of_string("bt")},
                               {"ErrorLevel", Value::of_int(4)}}}),
                  2);
    assembler.add(make_event({"exit", "PHP", 3, {2}, 12, {}}), 3);
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0].events.size(), 1u);
    const SpanEvent &e = spans[0].events[0];
    EXPECT_EQ(e.name, "exception");
    EXPECT_EQ(e.time_unix_nano, 11000u);
    EXPECT_EQ(find_attribute(e.attributes, "exception.type")->text, "E");
    EXPECT_EQ(find_attribute(e.attributes, "exception.message")->text, "m");
    EXPECT_EQ(find_attribute(e.attributes, "exception.stacktrace")->text, "bt");
    EXPECT_EQ(find_attribute(e.attributes, "ErrorLevel")->integer, 4);
    EXPECT_EQ(spans[0].service_name, "shop");
}

TEST(SpanMapping, MemoryIsBoundedByTasksAndOps) {
    // Limits of 3 open tasks and 4 ops per task; the second argument to add is the arrival clock,
    // so the five tasks arrive at 0 to 4.
    AssemblerOptions options;
    options.max_tasks = 3;
    options.max_ops_per_task = 4;
    std::vector<Span> spans;
    SpanAssembler assembler(options, [&](Span &&s) { spans.push_back(std::move(s)); });
    // Five tasks whose roots never exit: the oldest ones are pushed out.
    for (uint8_t t = 0; t < 5; t++) {
        Event e = make_event({"entry", "PHP", 1, {}, 10, {}});
        // Tasks differ only in their first id byte; the two oldest, arriving at 0 and 1, are
        // pushed out once there are more than 3, and their roots are emitted as incomplete spans.
        e.task_id[0] = t;
        assembler.add(e, t);
    }
    EXPECT_EQ(assembler.open_tasks(), 3u);
    EXPECT_EQ(spans.size(), 2u);
    EXPECT_EQ(assembler.counters().incomplete_spans, 2u);
    // One task with more events than it may remember.
    Event e = make_event({"entry", "PHP", 0, {}, 10, {}});
    e.task_id[0] = 0xEE;
    // Ten chained entries, each with an edge to the op before; 4 ops are remembered and the other
    // 6 are counted as ignored.
    for (uint64_t op = 100; op < 110; op++) {
        e.op_id = op;
        e.edges = {op - 1};
        assembler.add(e, 10);
    }
    EXPECT_EQ(assembler.counters().ignored_events, 6u);
    // flush_all closes every task still open, whatever its idle time.
    assembler.flush_all();
    EXPECT_EQ(assembler.open_tasks(), 0u);
}
