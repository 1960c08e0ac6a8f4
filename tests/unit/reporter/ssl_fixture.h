// Test support for the collector reporter: short timings, a thread-safe log
// capture, reporters built through vorn_reporter_init_ssl and a reader of
// what the local collector stored.
#ifndef CORVATIDE_TESTS_SSL_FIXTURE_H
#define CORVATIDE_TESTS_SSL_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reporter/ssl_reporter_private.h"
#include "support/local_collector.h"
#include "support/loopback.h"
#include "vorn/debug.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/ssl_reporter.h"

using namespace std::chrono_literals;

// The base of every collector reporter test. Before the first one in a
// process, a null reporter is made current (reporters created here must
// never start the library's own default reporter) and every sender paces
// itself in milliseconds instead of seconds. The other tests of this folder
// (local reporters, TLS sockets) need the library as it starts.
class SslReporterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
};

// Every log line of any thread while alive.
class LogLines {
  public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    size_t count(const std::string &text) const;
    bool has(const std::string &text) const { return count(text) > 0; }
    // Waits (up to `limit`) until a line contains `text`.
    bool wait_for(const std::string &text, std::chrono::milliseconds limit = 10s) const;
    std::string all() const;

  private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static void record(void *self, int module, int level, const char *unit, int line, const char *msg);
    // Outlives this object (see the constructor).
    Lines *const lines_;
};

// Options for a test reporter: small queues, batches sent every cycle, no
// flush on destroy.
vorn_init_options_t test_options(const char *service_key = "test-key:svc");

// A reporter built by vorn_reporter_init_ssl, trusting the test CA unless the
// options name a trusted path; destroyed (if still alive) at scope end. With
// a port, it talks to "localhost:<port>"; without, to options.collector.
class Reporter {
  public:
    explicit Reporter(const vorn_init_options_t &options, int port = -1);
    ~Reporter();
    int init_result() const { return rc_; }
    vorn_ssl_reporter *get() const;
    vorn_ssl_reporter *operator->() const { return get(); }
    vorn_reporter_t &record() { return record_; }
    // Destroys through the table; returns its result and how long it took.
    int destroy(std::chrono::milliseconds *took = nullptr);
    int send(const std::string &bytes, int channel = VORN_CHANNEL_EVENT);

  private:
    std::string collector_;  // options keep pointers: own the text
    std::string trusted_;
    vorn_reporter_t record_{};
    int rc_ = -1;
};

// A message the collector stored: its call number and raw bytes.
struct Stored {
    int call;
    std::string bytes;
};
std::vector<Stored> stored_in(const std::string &path);
std::vector<Stored> stored(const LocalCollector &collector, const std::string &file = "events.jsonl");
// Waits until the collector stored at least n messages in `file`.
std::vector<Stored> wait_stored(const LocalCollector &collector, size_t n, const std::string &file = "events.jsonl",
                                std::chrono::milliseconds limit = 10s);
// Calls the collector logged for `method`, with their results.
std::vector<int> call_results(const LocalCollector &collector, const std::string &method);

// Waits up to `limit` for `condition`.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s);

// A BSON event document of about `size` bytes, told apart by `n`.
std::string event_doc(int n, size_t size = 100);

#endif
