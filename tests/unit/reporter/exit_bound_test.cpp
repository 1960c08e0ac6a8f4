// How the collector reporter ends: what it delivers and how long the end
// may take with a healthy collector, a closed port, a listener that never
// answers TLS and one that stops answering in the middle of a call.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ssl_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// tests/support/stall_listener.py as a child process.
class StallListener {
  public:
    explicit StallListener(int relay_port = 0, const char *delay_seconds = nullptr) {
        std::vector<std::string> args = {std::string(CORVATIDE_SOURCE_DIR) + "/tests/support/stall_listener.py",
                                         "--port-file", dir_.file("port")};
        if (relay_port > 0) {
            args.push_back("--relay");
            args.push_back(std::to_string(relay_port));
        }
        if (delay_seconds != nullptr) {
            args.push_back("--delay");
            args.push_back(delay_seconds);
        }
        pid_ = spawn("/usr/bin/python3", args);
        eventually(
            [&] {
                std::ifstream in(dir_.file("port"));
                return static_cast<bool>(in >> port_);
            },
            10s);
    }
    ~StallListener() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (wait_exit(pid_, 5000) < 0) {
                kill(pid_, SIGKILL);
                wait_exit(pid_, 5000);
            }
        }
    }
    int port() const { return port_; }
    void stall() const { kill(pid_, SIGUSR1); }

  private:
    TempDir dir_{"corvatide-stall"};
    pid_t pid_ = -1;
    int port_ = 0;
};

class SslExit : public SslReporterTest {};

// "STOPPING: <n> message(s) not delivered": the count, or -1 when absent.
long dropped_in(const LogLines &log) {
    const std::string text = log.all();
    const std::string marker = "STOPPING: ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t end = text.find(" message(s) not delivered", at);
        size_t line_end = text.find('\n', at);
        if (end != std::string::npos && end < line_end) return std::stol(text.substr(at + marker.size()));
    }
    return -1;
}

// Sends `count` events and ends the reporter, expecting every one at the
// collector and none counted dropped in `log`. How long the end took.
std::chrono::milliseconds end_delivering_all(Reporter &reporter, LocalCollector &collector, int count,
                                             const LogLines &log) {
    for (int i = 0; i < count; i++) reporter.send(event_doc(i));
    std::chrono::milliseconds took{};
    EXPECT_EQ(1, reporter.destroy(&took));
    EXPECT_EQ(static_cast<size_t>(count), stored(collector).size());
    EXPECT_EQ(-1, dropped_in(log)) << log.all();
    return took;
}

TEST_F(SslExit, HealthyCollectorGetsEverythingAndTheEndDoesNotWaitForATimer) {
    LocalCollector collector;
    vorn_init_options_t options = test_options();
    options.max_flush_wait_time = 5000;
    options.events_flush_interval = 60;  // only the flush sends
    Reporter reporter(options, collector.port());
    ASSERT_TRUE(eventually([&] { return reporter->getServerResponse() == 1; }));
    LogLines log;
    std::chrono::milliseconds took = end_delivering_all(reporter, collector, 20, log);
    EXPECT_TRUE(log.has("STOPPING: SSL Reporter sender thread terminated")) << log.all();
    // No poll step or pause decides the length: a couple of round trips.
    EXPECT_LT(took.count(), 1000);
}

// The collector restarted (as when it, or a load balancer in front of it,
// closes an idle connection): the first call of the end fails on the old
// connection, and the end connects again and delivers rather than counting
// what is queued dropped.
TEST_F(SslExit, CollectorThatClosedTheIdleConnectionGetsWhatIsQueuedAtTheEnd) {
    auto first = std::make_unique<LocalCollector>();
    const int port = first->port();
    vorn_init_options_t options = test_options();
    options.max_flush_wait_time = 5000;
    options.events_flush_interval = 60;  // only the flush sends
    Reporter reporter(options, port);
    ASSERT_TRUE(eventually([&] { return reporter->getServerResponse() == 1; }));
    first.reset();
    // The port is free again, but with many tests at once another one's
    // connection may hold it as its local port for a moment: tried again
    // briefly.
    std::unique_ptr<LocalCollector> second;
    for (int attempt = 0; attempt < 30 && !(second && second->running()); attempt++) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        second =
            std::make_unique<LocalCollector>("localhost", std::vector<std::string>{"--port", std::to_string(port)});
    }
    ASSERT_TRUE(second->running());
    LogLines log;
    std::chrono::milliseconds took = end_delivering_all(reporter, *second, 5, log);
    EXPECT_LT(took.count(), 3000);
}

// Known unreachable: nothing to wait for, every queued message is counted
// as dropped, and the senders end (none is left running).
TEST_F(SslExit, UnreachableCollectorIsNotWaitedForAndWhatIsQueuedIsCountedDropped) {
    struct Case {
        const char *name;
        std::function<std::string()> address;
        const char *failure;  // what the sender logs once it gave up connecting
    };
    const int closed = unused_port();
    std::unique_ptr<StallListener> silent;
    const std::vector<Case> cases = {
        {"refused", [&] { return "localhost:" + std::to_string(closed); }, "failed to connect"},
        {"unresolvable", [] { return std::string("collector.nowhere.invalid:443"); }, "cannot be reached"},
        // The handshake times out (recv time-out 2 s): known stuck.
        {"never answers TLS",
         [&] {
             silent.reset(new StallListener());
             return "localhost:" + std::to_string(silent->port());
         },
         "failed to connect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        std::string address = c.address();
        vorn_init_options_t options = test_options();
        options.collector = address.c_str();
        options.max_flush_wait_time = 5000;
        Reporter reporter(options);
        ASSERT_TRUE(log.wait_for(c.failure)) << log.all();
        for (int i = 0; i < 7; i++) reporter.send(event_doc(i));
        std::chrono::milliseconds took{};
        EXPECT_EQ(1, reporter.destroy(&took));
        EXPECT_EQ(7, dropped_in(log)) << log.all();
        EXPECT_FALSE(log.has("Failed to flush data before timeout")) << log.all();
        // A sender in a retried handshake is cut off, not waited for.
        EXPECT_TRUE(log.has("STOPPING: SSL Reporter sender thread terminated")) << log.all();
        EXPECT_LT(took.count(), 1000);
    }
}

// A collector that accepts and never answers TLS, before its first attempt
// timed out: the end gives the connect under way kVornConnectWaitMs, not the
// whole flush time. A forked child whose parent's attempt already went
// unanswered (a php-fpm worker recycled while the collector hangs) does not
// wait for its own at all.
TEST_F(SslExit, ConnectThatGetsNoAnswerIsWaitedForBrieflyAndNotAtAllAfterOneFailed) {
    StallListener silent;
    const std::string address = "localhost:" + std::to_string(silent.port());
    vorn_init_options_t options = test_options();
    options.collector = address.c_str();
    options.max_flush_wait_time = 5000;
    {
        Reporter reporter(options);
        for (int i = 0; i < 3; i++) reporter.send(event_doc(i));
        std::chrono::milliseconds took{};
        EXPECT_EQ(1, reporter.destroy(&took));
        EXPECT_GE(took.count(), kVornConnectWaitMs - 100);
        EXPECT_LT(took.count(), kVornConnectWaitMs + 800);
    }
    auto log = std::make_unique<LogLines>();
    Reporter parent(options);
    ASSERT_TRUE(log->wait_for("failed to connect")) << log->all();
    log.reset();  // its mutex must not cross the fork held
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No log capture or assertions here: the parent's threads are gone.
        Reporter reporter(options);
        for (int i = 0; i < 3; i++) reporter.send(event_doc(i));
        std::this_thread::sleep_for(100ms);  // its own connect is under way
        std::chrono::milliseconds took{};
        reporter.destroy(&took);
        _exit(took.count() < 400 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the child waited for a connect its parent saw go unanswered";
    parent.destroy();
}

// A healthy collector far away: each of its answers is held 0.6 s, so the
// handshake (two answers) outlasts kVornConnectWaitMs. It answers, so the end waits for the
// connect and delivers everything within the flush time.
TEST_F(SslExit, SlowCollectorThatAnswersGetsEverythingWithinTheFlushTime) {
    LocalCollector collector;
    StallListener far(collector.port(), "0.6");
    vorn_init_options_t options = test_options();
    options.max_flush_wait_time = 5000;
    options.events_flush_interval = 60;
    Reporter reporter(options, far.port());
    LogLines log;
    std::chrono::milliseconds took = end_delivering_all(reporter, collector, 3, log);
    EXPECT_GT(took.count(), kVornConnectWaitMs);
    EXPECT_LT(took.count(), 5000);
}

// A collector that stops answering in the middle of a call: the end waits
// no longer than the flush time in all (the blocked read is cut, not waited
// out), and what did not arrive is counted.
TEST_F(SslExit, StallInTheMiddleOfACallEndsWithinTheFlushTime) {
    LocalCollector collector;
    StallListener relay(collector.port());
    vorn_init_options_t options = test_options();
    options.max_flush_wait_time = 500;  // well below the 2 s receive time-out
    options.events_flush_interval = 60;
    Reporter reporter(options, relay.port());
    ASSERT_TRUE(eventually([&] { return reporter->getServerResponse() == 1; }));
    relay.stall();
    std::this_thread::sleep_for(100ms);  // the relay has seen the signal
    for (int i = 0; i < 5; i++) reporter.send(event_doc(i));
    LogLines log;
    std::chrono::milliseconds took{};
    EXPECT_EQ(1, reporter.destroy(&took));
    EXPECT_TRUE(stored(collector).empty());
    EXPECT_EQ(5, dropped_in(log)) << log.all();
    EXPECT_TRUE(log.has("STOPPING: SSL Reporter sender thread terminated")) << log.all();
    EXPECT_GE(took.count(), 450);
    EXPECT_LT(took.count(), 1200);
}

}  // namespace

namespace {

// The library's exit handler runs before OpenSSL's own clean-up: a program
// that just returns from main still delivers what it queued.
TEST_F(SslExit, ProgramReturningFromMainDeliversItsEvents) {
    LocalCollector collector;
    const std::string program = CORVATIDE_RETURN_FROM_MAIN;
    pid_t pid = spawn(program, {"localhost:" + std::to_string(collector.port()), key_path("test-ca.pem"), "5"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, wait_exit(pid, 20000));
    std::vector<Stored> events = stored(collector);
    ASSERT_EQ(5u, events.size());
    EXPECT_NE(std::string::npos, events.front().bytes.find("entry"));
    EXPECT_NE(std::string::npos, events.back().bytes.find("exit"));
}

}  // namespace
