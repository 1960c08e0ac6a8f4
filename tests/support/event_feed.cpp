// corvatide-event-feed: posts synthetic request traces to a local collector
// the way the agent's collector reporter does (TLS + zlib + binary protocol,
// postEvents), for the OTLP export's tests and benchmark.
//
// Each task: a request entry (PHP, with HTTP keys), per child a database
// entry and exit, an info event in the request span, the request exit.
// Prints one JSON summary line; with --print-tasks first one line per task
// with its ids, so that a test can find the spans that must arrive.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/local_collector.h"
#include "vorn/bson.h"

namespace {

using Clock = std::chrono::steady_clock;

// Command-line settings; port must be given and batch must be nonzero, and the rest keep the
// defaults shown.
struct Options {
    int port = 0;
    long tasks = 1;
    int children = 2;
    size_t batch = 100;
    double seconds = 0;  // > 0: keep going (tasks ignored) for this long
    long rate = 0;       // events per second; 0: as fast as the collector takes them
    bool print_tasks = false;
    bool no_root_exit = false;  // leave the request spans open
};

// Upper-case hex, two digits per byte, high nibble first: bytes 0x0A, 0xF3 give "0AF3".
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// One event as a BSON document: the constructor writes the fixed keys, text and number add more,
// and finish appends the edge, thread id, timestamp and hostname, returns the bytes and frees the
// buffer, so a Builder must not be used after finish.
struct Builder {
    vorn_bson_buffer b;
    Builder(const std::string &xtrace, const char *label, const char *layer) {
        vorn_bson_buffer_init(&b);
        vorn_bson_append_string(&b, "_V", "1");
        vorn_bson_append_string(&b, "X-Trace", xtrace.c_str());
        vorn_bson_append_string(&b, "Label", label);
        vorn_bson_append_string(&b, "Layer", layer);
    }
    Builder &text(const char *key, const std::string &value) {
        vorn_bson_append_string(&b, key, value.c_str());
        return *this;
    }
    Builder &number(const char *key, int64_t value) {
        vorn_bson_append_long(&b, key, value);
        return *this;
    }
    std::string finish(const std::string &edge, int64_t timestamp_us) {
        if (!edge.empty()) vorn_bson_append_string(&b, "Edge", edge.c_str());
        vorn_bson_append_long(&b, "TID", 4242);
        vorn_bson_append_long(&b, "Timestamp_u", timestamp_us);
        vorn_bson_append_string(&b, "Hostname", "feed-host");
        char *data = vorn_bson_buffer_finish(&b);
        // The size is read back from the finished buffer rather than taken with strlen, since a
        // BSON document holds zero bytes.
        std::string out(data, vorn_bson_size_from_buffer(data));
        vorn_bson_buffer_destroy(&b);
        return out;
    }
};

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // The value is the next argument; the two flags that take none are handled before the
        // check that a value exists.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--print-tasks" || a == "--no-root-exit") {
            (a == "--print-tasks" ? o.print_tasks : o.no_root_exit) = true;
            continue;
        }
        if (v == nullptr) {
            std::fprintf(stderr, "corvatide-event-feed: %s needs a value\n", a.c_str());
            return 2;
        }
        // Skips over the value just consumed.
        i++;
        if (a == "--port") {
            o.port = std::atoi(v);
        } else if (a == "--tasks") {
            o.tasks = std::atol(v);
        } else if (a == "--children") {
            o.children = std::atoi(v);
        } else if (a == "--batch") {
            o.batch = static_cast<size_t>(std::atol(v));
        } else if (a == "--seconds") {
            o.seconds = std::atof(v);
        } else if (a == "--rate") {
            o.rate = std::atol(v);
        } else {
            std::fprintf(stderr, "corvatide-event-feed: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.port <= 0 || o.batch == 0) {
        std::fputs(
            "usage: corvatide-event-feed --port N [--tasks N] [--children N] [--batch N] [--seconds S] "
            "[--rate EVENTS_PER_S] [--print-tasks] [--no-root-exit]\n",
            stderr);
        return 2;
    }

    Client client = connect_client("localhost", o.port);
    wire::HostID identity;
    identity.__set_hostname("feed-host");
    // Seeded from the random device on each run, so ids differ between runs; one generator serves
    // every task id and op id.
    std::mt19937_64 random(std::random_device{}());
    auto fill = [&](uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(random());
    };

    std::vector<std::string> pending;
    long events = 0, calls = 0, tasks = 0;
    double max_call_ms = 0;
    const auto start = Clock::now();
    // Sends everything pending in one postEvents call and counts it; with nothing pending it does
    // nothing, so the final call after the loop costs nothing when the loop has just posted.
    auto post = [&] {
        if (pending.empty()) return;
        if (o.rate > 0) {
            // Pace to the rate: the batch goes out when its time has come.
            const auto due = start + std::chrono::microseconds(events * 1000000 / o.rate);
            std::this_thread::sleep_until(due);
        }
        wire::ResultMessage result;
        const auto t0 = Clock::now();
        // Timing starts after any pacing sleep, so max_call_ms measures only the collector's
        // answer.
        client.client->postEvents(result, "feed-key", pending, 1, identity);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms > max_call_ms) max_call_ms = ms;
        // A refused batch is reported but still counted and cleared, so the run goes on.
        if (result.result != wire::ResultCode::OK) {
            std::fprintf(stderr, "corvatide-event-feed: postEvents answered %d\n", static_cast<int>(result.result));
        }
        events += static_cast<long>(pending.size());
        calls++;
        pending.clear();
    };
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    // With --seconds the run is bounded by time and --tasks is ignored; otherwise it stops after
    // that many tasks.
    while (o.seconds > 0 ? elapsed() < o.seconds : tasks < o.tasks) {
        uint8_t task[20], op[8];
        fill(task, 20);
        const std::string task_hex = hex(task, 20);
        // Each call draws a new random op id and stores its hex in op_hex, which later events use
        // as their Edge; the text is a fixed lead, the 40-digit task hex, the 16-digit op hex and
        // a fixed tail.
        auto xtrace = [&](std::string &op_hex) {
            fill(op, 8);
            op_hex = hex(op, 8);
            return "2B" + task_hex + op_hex + "01";
        };
        // One base time per task, advanced by fixed steps, so the events of a task have rising
        // timestamps.
        int64_t ts = now_us();
        std::string root, last, id;
        // The request entry has no Edge; its op id is kept in root for the --print-tasks line.
        pending.push_back(Builder(xtrace(root), "entry", "PHP")
                              .text("HTTP-Host", "shop.example")
                              .text("Method", "GET")
                              .text("URL", "/feed/" + std::to_string(tasks))
                              .finish("", ts));
        last = root;
        std::string children_json;
        for (int c = 0; c < o.children; c++) {
            std::string child;
            // Each database entry points at the previous event: the request entry for the first
            // child, then the previous child's exit, so the children form a chain rather than
            // siblings.
            pending.push_back(Builder(xtrace(child), "entry", "php_pdo")
                                  .text("Flavor", "sqlite")
                                  .text("Query", "SELECT " + std::to_string(c))
                                  .finish(last, ts += 10));
            // The exit's Edge is its own entry's op id, not last.
            pending.push_back(
                Builder(xtrace(id), "exit", "php_pdo").text("RemoteHost", "localhost").finish(child, ts += 100));
            last = id;
            // Builds the comma-separated, quoted list of child entry op ids for the --print-tasks
            // line.
            children_json += (c ? ",\"" : "\"") + child + "\"";
        }
        pending.push_back(Builder(xtrace(id), "info", "PHP").text("Controller", "Feed").finish(last, ts += 5));
        last = id;
        // With --no-root-exit the request exit is left out, so the request span is never closed.
        if (!o.no_root_exit) {
            // Every tenth task (tasks 9, 19, and so on) gets status 503, and the rest get 200.
            pending.push_back(Builder(xtrace(id), "exit", "PHP")
                                  .number("Status", tasks % 10 == 9 ? 503 : 200)
                                  .text("TransactionName", "/feed")
                                  .finish(last, ts += 20));
        }
        if (o.print_tasks) {
            std::printf("{\"task\":\"%s\",\"root\":\"%s\",\"children\":[%s]}\n", task_hex.c_str(), root.c_str(),
                        children_json.c_str());
        }
        tasks++;
        // Batches are only cut between tasks, so a batch can exceed --batch: with batch 100 and 2
        // children (7 events per task), the post happens at 105 events.
        if (pending.size() >= o.batch) post();
    }
    post();
    std::printf(
        "{\"tasks\":%ld,\"events\":%ld,\"calls\":%ld,\"seconds\":%.3f,\"events_per_second\":%.0f,"
        "\"max_call_ms\":%.2f}\n",
        tasks, events, calls, elapsed(), events / elapsed(), max_call_ms);
    return 0;
}
