// The event sender against the real local collector on loopback, over TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ssl_fixture.h"

namespace {

class EventSender : public SslReporterTest {};

// The answer codes that call_results reports for each collector call; tests compare whole lists of
// them, so {kTryLater, kTryLater, kOk} reads as two refusals followed by an accepted post.
constexpr int kOk = 0, kTryLater = 1, kInvalidKey = 2, kLimitExceeded = 3, kRedirect = 4;

// Keeps the order of the stored messages, so comparing the result with the list of sent documents
// checks both content and delivery order.
std::vector<std::string> bytes_of(const std::vector<Stored> &messages) {
    std::vector<std::string> out;
    for (const Stored &m : messages) out.push_back(m.bytes);
    return out;
}

// A collector started with scripted answers ("<method> <answer> [count] [arg]").
std::unique_ptr<LocalCollector> scripted_collector(const TempDir &dir, const std::string &script,
                                                   std::vector<std::string> extra = {}) {
    std::string path = dir.file("script");
    write_file(path, script);
    // `extra` is taken by value, so appending the script option leaves the caller's vector
    // untouched; the option goes after any caller options such as --port.
    extra.insert(extra.end(), {"--script", path});
    return std::make_unique<LocalCollector>("localhost", extra);
}

TEST_F(EventSender, DeliversEventsByteExactInBatchesWithTheHostIdentity) {
    LocalCollector collector;
    Reporter reporter(test_options(), collector.port());
    ASSERT_EQ(0, reporter.init_result());
    std::vector<std::string> sent;
    for (int i = 0; i < 50; i++) {
        sent.push_back(event_doc(i, 50 + i * 7));
        // send returns the number of bytes it accepted, so each 50-event document must be taken
        // whole.
        ASSERT_EQ(static_cast<int>(sent.back().size()), reporter.send(sent.back()));
    }
    std::string profile = bson_doc("sample", "profiling", 1);
    // The profiling document goes out on its own channel and is expected in profiling.jsonl, not
    // among the 50 events.
    reporter.send(profile, VORN_CHANNEL_PROFILING);

    std::vector<Stored> got = wait_stored(collector, 50);
    EXPECT_EQ(sent, bytes_of(got));
    EXPECT_EQ((std::vector<std::string>{profile}), bytes_of(wait_stored(collector, 1, "profiling.jsonl")));
    std::set<int> calls;
    for (const Stored &m : got) calls.insert(m.call);
    // Each stored message carries the id of the call that posted it; fewer than 10 distinct ids
    // for 50 events means more than five events per post on average.
    EXPECT_LT(calls.size(), 10u) << "events travel in batches";
    // The sent count covers the 50 events plus the profiling document; it is polled because it may
    // still be updating when the collector has already stored the messages.
    EXPECT_TRUE(eventually([&] { return reporter->getSentCount() == 51; }));
    EXPECT_EQ(0u, reporter->getFailedCount());
    EXPECT_EQ(1, reporter->getServerResponse());

    std::string line = read_lines(collector.out("events.jsonl")).at(0);
    // Zero-filled and given one byte less than its size, so the name stays terminated even if
    // gethostname truncates it.
    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);
    EXPECT_NE(std::string::npos, line.find("\"hostname\":\"" + std::string(hostname) + "\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"pid\":" + std::to_string(getpid()))) << line;
    EXPECT_NE(std::string::npos, line.find("\"apiKey\":\"test-key:svc\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"enc\":1")) << line;
}

// An event whose label mixes repeated words with ids that do not repeat,
// so that the compressed stream holds both matches and literals.
std::string varied_doc(int n, size_t size) {
    std::string label;
    // The seed differs per n, and the generator below yields a new number on each pass, so ids do
    // not repeat within or across documents while "Layer PHP op " repeats on every pass.
    uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 1;
    while (label.size() < size) {
        x = x * 1103515245u + 12345u;
        label += "Layer PHP op " + std::to_string(x) + " ";
    }
    // The loop overshoots, so the label is cut to exactly `size`; with size 250 the last id is
    // usually cut partway.
    label.resize(size);
    return bson_doc(label, "test", n);
}

TEST_F(EventSender, SmallBatchesAndALargeOneArriveWholeAndInOrder) {
    LocalCollector collector;
    vorn_init_options_t options = test_options();
    // A 60 s interval means only the explicit flushes below trigger posts.
    options.events_flush_interval = 60;
    Reporter reporter(options, collector.port());
    // Together well past 64 KB of stream, where the compressor starts over,
    // both between batches and inside the large one.
    std::vector<std::string> sent;
    // 40 rounds of 3 events, each round flushed on its own, give 120 small events spread over
    // separate batches.
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 3; i++) {
            // Longer and shorter than the event before it: a batch reuses
            // the strings of the one before.
            int n = static_cast<int>(sent.size());
            // Sizes cycle by n % 5 through 250, 310, 370, 430 and 490; for n = 7, 7 % 5 = 2 gives
            // 250 + 2 * 60 = 370 bytes.
            sent.push_back(varied_doc(n, 250 + (n % 5) * 60));
            reporter.send(sent.back());
        }
        ASSERT_TRUE(reporter->flush(5000));
    }
    // About 300 KB of 1000-byte events queued before a single flush, so one batch crosses the 64
    // KB point several times.
    for (int i = 0; i < 300; i++) {
        sent.push_back(varied_doc(static_cast<int>(sent.size()), 1000));
        reporter.send(sent.back());
    }
    ASSERT_TRUE(reporter->flush(5000));

    std::vector<Stored> got = wait_stored(collector, sent.size());
    // EXPECT_TRUE rather than EXPECT_EQ prints only the two counts on failure instead of hundreds
    // of documents.
    EXPECT_TRUE(sent == bytes_of(got)) << got.size() << " of " << sent.size();
    std::set<int> calls;
    for (const Stored &m : got) calls.insert(m.call);
    // 41 flushes in all; at least 20 distinct call ids shows most of them produced a post of their
    // own.
    EXPECT_GE(calls.size(), 20u) << "most flushes posted a batch of their own";
}

TEST_F(EventSender, SendsWhenTheBatchIsFullOrTheIntervalHasPassed) {
    LocalCollector collector;
    vorn_init_options_t options = test_options();
    options.events_flush_interval = 60;
    options.events_flush_batchsize = 1;  // KB
    Reporter reporter(options, collector.port());

    // The first send is due at once; the flush deadline then moves 60 s ahead.
    reporter.send(event_doc(0, 100));
    ASSERT_EQ(1u, wait_stored(collector, 1).size());
    reporter.send(event_doc(1, 600));
    std::this_thread::sleep_for(300ms);
    // During these 300 ms the second event, 600 bytes, stays below the 1 KB batch size, so the
    // collector still holds one message.
    EXPECT_EQ(1u, stored(collector).size()) << "600 bytes wait for the interval";
    reporter.send(event_doc(2, 600));
    EXPECT_EQ(3u, wait_stored(collector, 3, "events.jsonl", 3s).size()) << "1200 bytes fill a 1 KB batch";
}

// With a 1 s interval the second event must wait about that long; the 700 ms to 3 s window leaves
// room for timer and scheduling slack.
TEST_F(EventSender, ASingleEventWaitsForTheFlushInterval) {
    LocalCollector collector;
    vorn_init_options_t options = test_options();
    options.events_flush_interval = 1;
    Reporter reporter(options, collector.port());
    reporter.send(event_doc(0));
    // Waiting for the first delivery starts the interval clock, so the timing below measures a
    // full interval.
    ASSERT_EQ(1u, wait_stored(collector, 1).size());
    auto start = std::chrono::steady_clock::now();
    reporter.send(event_doc(1));
    ASSERT_EQ(2u, wait_stored(collector, 2).size());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 700ms);
    EXPECT_LT(waited, 3s);
}

TEST_F(EventSender, FlushSendsAtOnceAndClearsItsFlag) {
    LocalCollector collector;
    vorn_init_options_t options = test_options();
    options.events_flush_interval = 60;
    Reporter reporter(options, collector.port());
    reporter.send(event_doc(0));
    ASSERT_EQ(1u, wait_stored(collector, 1).size());
    LogLines log;
    for (int i = 1; i <= 3; i++) reporter.send(event_doc(i));
    auto start = std::chrono::steady_clock::now();
    // With a 60 s interval, only the explicit flush can deliver the three queued events within 2
    // s.
    EXPECT_TRUE(reporter->flush(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(4u, wait_stored(collector, 4).size());
    EXPECT_TRUE(log.has("doFlushEvents_ set to false"));
}

TEST_F(EventSender, DestroyFlushesWhatIsQueued) {
    LocalCollector collector;
    vorn_init_options_t options = test_options();
    options.events_flush_interval = 60;
    // The 3000 ms budget bounds destroy; taking less shows it returned once the queue was drained
    // rather than waiting out the budget.
    options.max_flush_wait_time = 3000;
    Reporter reporter(options, collector.port());
    reporter.send(event_doc(0));
    ASSERT_EQ(1u, wait_stored(collector, 1).size());
    for (int i = 1; i <= 20; i++) reporter.send(event_doc(i));
    std::chrono::milliseconds took{};
    EXPECT_EQ(1, reporter.destroy(&took));
    EXPECT_LT(took.count(), 3000);
    // stored is read without waiting, so all 21 messages must already be at the collector when
    // destroy returns.
    EXPECT_EQ(21u, stored(collector).size()) << "delivered before destroy returned";
}

// answer is the token written into the collector script, code is what call_results records for it,
// and message is what the sender logs for that answer.
struct RetryCase {
    const char *answer;
    int code;
    const char *message;
};

class RetryAnswer : public SslReporterTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryAnswer, KeepsTheBatchAndRetriesAfterBackOff) {
    const RetryCase c = GetParam();
    TempDir dir;
    // The script line makes the collector give the answer for two postEvents calls; the third call
    // is accepted, as the expected results list shows.
    auto collector = scripted_collector(dir, std::string("postEvents ") + c.answer + " 2\n");
    LogLines log;
    Reporter reporter(test_options(), collector->port());
    std::string event = event_doc(7);
    reporter.send(event);
    EXPECT_EQ((std::vector<std::string>{event}), bytes_of(wait_stored(*collector, 1)));
    EXPECT_EQ((std::vector<int>{c.code, c.code, kOk}), call_results(*collector, "postEvents"));
    EXPECT_TRUE(eventually([&] { return reporter->getSentCount() == 1; }));
    // The single event is counted as failed once for each of the two refused attempts, though it
    // is finally delivered.
    EXPECT_EQ(2u, reporter->getFailedCount()) << "each refused attempt counts its messages";
    EXPECT_EQ(2u, log.count(c.message));
    EXPECT_TRUE(log.has("eventSender.postEvents: Retry in 0 seconds"));
}

// The parameter name is the answer token, so the cases appear as TRY_LATER and LIMIT_EXCEEDED;
// both are valid test-name characters.
INSTANTIATE_TEST_SUITE_P(
    EventSender, RetryAnswer,
    ::testing::Values(RetryCase{"TRY_LATER", kTryLater, "eventSender: Server responded: Try later"},
                      RetryCase{"LIMIT_EXCEEDED", kLimitExceeded, "eventSender: Server responded: Limit exceeded"}),
    [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.answer); });

// Code 7 is none of the known answers: the batch is kept and posted again, and unlike a refusal it
// adds nothing to the failed count.
TEST_F(EventSender, UnknownAnswerKeepsTheBatchForALaterCycle) {
    TempDir dir;
    auto collector = scripted_collector(dir, "postEvents 7 1\n");
    Reporter reporter(test_options(), collector->port());
    std::string event = event_doc(9);
    reporter.send(event);
    EXPECT_EQ((std::vector<std::string>{event}), bytes_of(wait_stored(*collector, 1)));
    EXPECT_EQ((std::vector<int>{7, kOk}), call_results(*collector, "postEvents"));
    EXPECT_EQ(0u, reporter->getFailedCount());
}

TEST_F(EventSender, AnIdleConnectionOnlyPings) {
    LocalCollector collector;
    VornSslTiming saved = vorn_ssl_timing;
    // The timing global is restored right after the constructor so later tests get the default;
    // the test relies on the reporter taking the 100 ms value while being constructed.
    vorn_ssl_timing.ping_interval_ms = 100;
    Reporter reporter(test_options(), collector.port());
    vorn_ssl_timing = saved;
    // At 100 ms intervals, four pings arrive in well under a second, while nothing sent means no
    // postEvents call.
    EXPECT_TRUE(eventually([&] { return call_results(collector, "ping").size() >= 4; }));
    EXPECT_TRUE(call_results(collector, "postEvents").empty());
}

TEST_F(EventSender, TwentyOneRefusalsInARowDropTheBatch) {
    TempDir dir;
    // 21 refusals: the first attempt plus the 20 retries the limit allows, after which the batch
    // is dropped.
    auto collector = scripted_collector(dir, "postEvents TRY_LATER 21\n");
    LogLines log;
    Reporter reporter(test_options(), collector->port());
    reporter.send(event_doc(1));
    ASSERT_TRUE(log.wait_for("eventSender.postEvents: Exceeded max number of retries (20). Dropping message.", 15s))
        << log.all();
    EXPECT_EQ(21u, call_results(*collector, "postEvents").size());

    std::string next = event_doc(2);
    reporter.send(next);
    // The collector stores only accepted posts, so after the drop the next event is the first and
    // only stored message.
    EXPECT_EQ((std::vector<std::string>{next}), bytes_of(wait_stored(*collector, 1)))
        << "the dropped batch never arrives; later events do";
    // Each of the 21 refused attempts counted the one event, giving 21 failed.
    EXPECT_EQ(21u, reporter->getFailedCount());
}

TEST_F(EventSender, InvalidServiceKeyClosesTheEventsQueue) {
    // The collector accepts only right-key:svc, while the reporter below presents a different key.
    LocalCollector collector("localhost", {"--api-key", "right-key:svc"});
    LogLines log;
    Reporter reporter(test_options("wrong-key:svc"), collector.port());
    reporter.send(event_doc(1));
    ASSERT_TRUE(log.wait_for("eventSender: STOPPING: Message queue")) << log.all();
    EXPECT_TRUE(log.has("eventSender: Server responded: Invalid API key"));
    // A closed queue reports not ready, and its answer is already known from the ping, so only one
    // postEvents call is made.
    EXPECT_EQ(0, vorn_reporter_ssl_event_ready(reporter.get()));
    EXPECT_EQ(4, reporter->getServerResponse()) << "the ping at connect already told";
    EXPECT_EQ((std::vector<int>{kInvalidKey}), call_results(collector, "postEvents"));
    EXPECT_TRUE(stored(collector).empty());

    // Nothing drains a closed queue: flush does not wait for it.
    reporter.send(event_doc(2));
    auto start = std::chrono::steady_clock::now();
    // flush returns false at once because no sender will ever drain the closed queue; the 1 s
    // bound shows it does not wait out its 5000 ms.
    EXPECT_FALSE(reporter->flush(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(EventSender, RedirectMovesToTheOtherCollectorWithTheBatch) {
    LocalCollector second;
    TempDir dir;
    // The script argument is the address the collector returns with its REDIRECT answer, pointing
    // at the second collector.
    auto first = scripted_collector(dir, "postEvents REDIRECT 1 127.0.0.1:" + std::to_string(second.port()) + "\n");
    Reporter reporter(test_options(), first->port());
    std::string event = event_doc(3);
    reporter.send(event);
    EXPECT_EQ((std::vector<std::string>{event}), bytes_of(wait_stored(second, 1)));
    EXPECT_TRUE(stored(*first).empty());
    EXPECT_EQ((std::vector<int>{kRedirect}), call_results(*first, "postEvents"));
    std::string host;
    int port = 0;
    // After the redirect the reporter's socket parameters hold the new address, so later posts
    // also go to the second collector.
    reporter->getSocketParams(host, port);
    EXPECT_EQ("127.0.0.1", host);
    EXPECT_EQ(second.port(), port);
}

TEST_F(EventSender, ARedirectDuringTheExitFlushStillDeliversTheBatch) {
    LocalCollector second;
    TempDir dir;
    auto first = scripted_collector(dir, "postEvents REDIRECT 1 127.0.0.1:" + std::to_string(second.port()) + "\n");
    vorn_init_options_t options = test_options();
    options.events_flush_interval = 60;
    options.max_flush_wait_time = 3000;
    Reporter reporter(options, first->port());
    // Waiting for the first ping ensures the connection exists before events are queued, so the
    // redirect arrives during the flush that destroy runs.
    ASSERT_TRUE(eventually([&] { return !call_results(*first, "ping").empty(); }));
    for (int i = 0; i < 3; i++) reporter.send(event_doc(i));
    EXPECT_EQ(1, reporter.destroy());
    EXPECT_EQ((std::vector<int>{kRedirect}), call_results(*first, "postEvents"));
    EXPECT_EQ(3u, stored(second).size()) << "delivered to the new collector before destroy returned";
}

TEST_F(EventSender, EndlessRedirectsStopDelivery) {
    TempDir dir;
    int port = unused_port();
    // The collector is told to run on the same port it redirects to, so every redirect leads back
    // to itself.
    auto collector = scripted_collector(dir, "postEvents REDIRECT always localhost:" + std::to_string(port) + "\n",
                                        {"--port", std::to_string(port)});
    ASSERT_EQ(port, collector->port());
    LogLines log;
    Reporter reporter(test_options(), port);
    reporter.send(event_doc(1));
    ASSERT_TRUE(log.wait_for("eventSender: Max redirects of 20 exceeded", 20s)) << log.all();
    EXPECT_TRUE(log.wait_for("eventSender: STOPPING"));
    // The collector records 22 posts before the sender stops and marks itself not ready.
    EXPECT_EQ(22u, call_results(*collector, "postEvents").size());
    EXPECT_EQ(0, vorn_reporter_ssl_event_ready(reporter.get()));
}

TEST_F(EventSender, CollectorDownAtStartIsRetriedUntilItComesUp) {
    int port = unused_port();
    LogLines log;
    Reporter reporter(test_options(), port);
    for (int i = 0; i < 5; i++) reporter.send(event_doc(i));
    // Nothing listens on the unused port, so the events stay queued while connects are retried.
    ASSERT_TRUE(log.wait_for("eventSender.connect: Retry in"));
    std::string warning = "eventSender: Not able to connect to localhost:" + std::to_string(port) +
                          " after 20 retries (Error 5). Please check firewall settings.";
    ASSERT_TRUE(log.wait_for(warning, 20s)) << log.all();
    EXPECT_EQ(1u, log.count(warning)) << "once per outage";
    // At least 21 failed connects: the first attempt and 20 retries before the warning, which
    // appears only once for the outage.
    EXPECT_GE(log.count("connect: Vorn SSL Reporter failed to connect"), 21u);
    // Response 5 stands for the unreachable state; it turns to 1 once the collector below comes
    // up.
    EXPECT_EQ(5, reporter->getServerResponse());

    LocalCollector collector("localhost", {"--port", std::to_string(port)});
    ASSERT_EQ(port, collector.port());
    // The five events queued during the outage are delivered once a collector listens on the port.
    EXPECT_EQ(5u, wait_stored(collector, 5).size());
    EXPECT_EQ(1, reporter->getServerResponse());
}

// Events flow steadily while the collector is stopped and a new one starts
// on the same port: all arrive, and only the batch in flight when the first
// collector went away may arrive twice.
TEST_F(EventSender, CollectorKilledMidStreamReconnectsWithoutResendingAcknowledged) {
    int port = unused_port();
    // Declared outside the collector so its events.jsonl can still be read after the first
    // collector is destroyed.
    TempDir first_out;  // outlives the first collector
    auto first = std::make_unique<LocalCollector>(
        "localhost", std::vector<std::string>{"--port", std::to_string(port), "--out", first_out.path()});
    ASSERT_EQ(port, first->port());
    LogLines log;
    Reporter reporter(test_options(), port);
    std::atomic<bool> stop{false};
    std::atomic<int> produced{0};
    // Producer thread sending one event every 2 ms until stop, so events keep arriving across the
    // collector restart.
    std::thread producer([&] {
        while (!stop) {
            reporter.send(event_doc(produced++));
            std::this_thread::sleep_for(2ms);
        }
    });
    eventually([&] { return stored_in(first_out.file("events.jsonl")).size() >= 100; });
    first.reset();  // SIGTERM, and wait for it to exit
    // A gap during which nothing listens on the port.
    std::this_thread::sleep_for(200ms);
    LocalCollector second("localhost", {"--port", std::to_string(port)});
    ASSERT_EQ(port, second.port());
    wait_stored(second, 100);
    stop = true;
    producer.join();
    ASSERT_TRUE(reporter->flush(5000));

    EXPECT_TRUE(log.has("connect: Lost connection -- attempting reconnect...")) << log.all();
    std::map<std::string, int> copies;
    std::set<int> repeating_calls;
    std::vector<Stored> before = stored_in(first_out.file("events.jsonl"));
    std::vector<Stored> after = stored(second);
    for (const Stored &m : before) copies[m.bytes]++;
    for (const Stored &m : after)
        if (copies[m.bytes]++ > 0) repeating_calls.insert(m.call);
    // operator[] yields 0 for an event never stored, so a lost event fails this check.
    for (int i = 0; i < produced; i++) EXPECT_GE(copies[event_doc(i)], 1) << "event " << i << " was lost";
    EXPECT_LE(repeating_calls.size(), 1u) << "only the batch in flight at the stop may be sent again";
    for (const auto &entry : copies) EXPECT_LE(entry.second, 2);
}

// A listener that accepts TCP connections (through its backlog) and never
// says a word: the TLS handshake hangs until the time-out.
class SilentListener {
  public:
    // loopback_listener fills port_; no accept is ever made, so connects complete in the kernel
    // but no byte is ever sent back and the TLS handshake waits.
    SilentListener() { fd_ = loopback_listener(16, port_); }
    ~SilentListener() {
        // fd_ keeps -1 if the listener could not be set up, so only a real descriptor is closed.
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(EventSender, StalledCollectorNeverBlocksProducersAndTheQueueStaysBounded) {
    SilentListener stalled;
    vorn_init_options_t options = test_options();
    options.bufsize = 10;  // Events holds 99
    options.max_flush_wait_time = 100;
    Reporter reporter(options, stalled.port());
    // 4 threads of 5000 pushes each, 20000 in all, against a queue that holds 99.
    const int kThreads = 4, kEach = 5000;
    std::atomic<int64_t> slowest_us{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++)
        producers.emplace_back([&, t] {
            std::string event = event_doc(t, 600);
            for (int i = 0; i < kEach; i++) {
                auto start = std::chrono::steady_clock::now();
                reporter.send(event);
                int64_t us =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count();
                int64_t seen = slowest_us.load();
                // compare_exchange_weak reloads `seen` when it fails, so the loop ends once this
                // push's time is stored or a slower one already is.
                while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
                }
            }
        });
    for (auto &t : producers) t.join();
    EXPECT_LT(slowest_us.load(), 200000) << "a push never waits for the network";
    // Every push is counted as queued; the queue stays at its 99 limit, and the other 20000 - 99 =
    // 19901 are counted as overflowed.
    EXPECT_EQ(static_cast<uint64_t>(kThreads * kEach), reporter->getQueuedCount());
    EXPECT_EQ(99u, reporter->getQueueLength());
    EXPECT_EQ(static_cast<uint64_t>(kThreads * kEach - 99), reporter->getOverflowedCount());
    EXPECT_EQ(0, vorn_reporter_ssl_event_ready(reporter.get()));

    // Created after the producers finish, so it captures what destroy logs.
    LogLines log;
    std::chrono::milliseconds took{};
    reporter.destroy(&took);
    EXPECT_TRUE(log.has("Failed to flush data before timeout of 100 ms reached!"));
    // The blocked handshake is cut: the flush time bounds the end, not the
    // socket's receive time-out.
    EXPECT_LT(took.count(), 100 + 400);
}

TEST_F(EventSender, DestroyInAForkedChildReturnsAtOnceAndLeavesTheParentsSession) {
    LocalCollector collector;
    Reporter reporter(test_options(), collector.port());
    reporter.send(event_doc(0));
    ASSERT_EQ(1u, wait_stored(collector, 1).size());

    // No log capture across the fork: its mutex could be held by a thread
    // that does not exist in the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, since assertions made in a forked child never
    // reach the parent's test result.
    if (child == 0) {
        auto start = std::chrono::steady_clock::now();
        int rc = vorn_reporter_ssl_destroy(reporter.get());
        bool quick = std::chrono::steady_clock::now() - start < 100ms;
        // _exit skips atexit handlers and static destructors in the child, so only the destroy
        // call above acts on the inherited reporter.
        _exit(rc == 1 && quick ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    LogLines log;
    // Three more events must reach the collector over the parent's existing connection, giving
    // four in all with no reconnect logged.
    for (int i = 1; i <= 3; i++) reporter.send(event_doc(i));
    EXPECT_EQ(4u, wait_stored(collector, 4).size());
    EXPECT_FALSE(log.has("Lost connection")) << "the parent's connection survived the child";
    EXPECT_FALSE(log.has("Connection error")) << log.all();
}

}  // namespace
