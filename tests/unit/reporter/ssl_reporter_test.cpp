// Configuration, queues, readiness and the C entry points. These reporters
// point at the default collector, which is never contacted (reserved
// domain), so whatever they queue stays queued.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ssl_fixture.h"
#include "vorn/version.h"

namespace {

// Empty subclasses that only name suites. Each inherits the one-time set-up from SslReporterTest.
class SslConfig : public SslReporterTest {};
class SslEntryPoints : public SslReporterTest {};
class SslLifecycle : public SslReporterTest {};
class SslSender : public SslReporterTest {};

// vorn_ssl_parse_collector strips any scheme, path and query. A missing or non-numeric port
// becomes 443. Empty or null input leaves both outputs exactly as they were ("keep" and 1).
TEST_F(SslConfig, CollectorAddress) {
    struct Case {
        const char *address;
        const char *host;
        int port;
    } cases[] = {
        {"https://collector.example.invalid:8443/v1/path", "collector.example.invalid", 8443},
        {"collector.example.invalid/path?x=1", "collector.example.invalid", 443},
        {"collector.example.invalid?x=1", "collector.example.invalid", 443},
        {"localhost:12345", "localhost", 12345},
        {"localhost:notaport", "localhost", 443},
        {"", "keep", 1},
        {nullptr, "keep", 1},
    };
    for (const Case &c : cases) {
        std::string host = "keep";
        int port = 1;
        vorn_ssl_parse_collector(c.address, host, port);
        EXPECT_EQ(c.host, host) << (c.address ? c.address : "(null)");
        EXPECT_EQ(c.port, port) << (c.address ? c.address : "(null)");
    }
    std::string host;
    int port = 0;
    // A 150-character host name is cut to 99 characters, while its port is still read.
    vorn_ssl_parse_collector((std::string(150, 'h') + ":1").c_str(), host, port);
    EXPECT_EQ(std::string(99, 'h'), host);
    EXPECT_EQ(1, port);
}

// Addresses that cannot be meant as written are refused, with a warning
// naming them, instead of being cut or read as another host: the reporter
// does not start, so nothing waits for a collector nobody asked for.
TEST_F(SslConfig, CollectorAddressThatCannotBeMeantIsRefused) {
    const std::string long_host(5000, 'h');
    const struct {
        std::string address;
        const char *problem;  // nullptr: accepted
    } cases[] = {
        {"localhost:4433", nullptr},
        {"https://collector.example.invalid:443/v1?x=1", nullptr},
        {"collector.example.invalid", nullptr},
        {"collector_1.example.invalid:65535", nullptr},
        {":::::", "no host name"},
        {":443", "no host name"},
        {"localhost:abc", "the port is not a number"},
        {"localhost:", "the port is not a number"},
        {"localhost:44x3", "the port is not a number"},
        {"localhost:-1", "the port is not a number"},
        {"localhost:99999", "the port is not from 1 to 65535"},
        {"localhost:0", "the port is not from 1 to 65535"},
        {"localhost:4294967739", "the port is not from 1 to 65535"},
        {long_host, "host name longer than 99 characters"},
        {"bad host:443", "a host name holds letters, digits, '-', '.' and '_' only"},
        {"[::1]:443", "a host name holds letters, digits, '-', '.' and '_' only"},
    };
    // The trace shows only the first 40 characters, so the 5000-character host does not flood the
    // output.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address.substr(0, 40));
        EXPECT_EQ(c.problem ? c.problem : "", vorn_ssl_collector_problem(c.address.c_str()));
    }
    // Null and empty addresses report no problem, which matches the parser leaving the defaults in
    // place for them.
    EXPECT_EQ("", vorn_ssl_collector_problem(nullptr));
    EXPECT_EQ("", vorn_ssl_collector_problem(""));

    LogLines log;
    vorn_init_options_t options = test_options();
    options.collector = "localhost:abc";
    vorn_reporter_t record;
    // Init fails with VORN_SSL_INIT_BAD_COLLECTOR, and the warning quotes both the address and the
    // reason.
    EXPECT_EQ(VORN_SSL_INIT_BAD_COLLECTOR, vorn_reporter_init_ssl(&record, &options));
    EXPECT_TRUE(
        log.has("Collector address 'localhost:abc' not valid: the port is not a number - the reporter is not "
                "started"))
        << log.all();
}

// Keys of up to 20 characters are shown whole. Longer keys keep their first 4 characters, then
// "...", then at most 4 characters before the ':' that do not repeat the first four, then the
// rest. So "abcdef:..." shows "abcd...ef:", and a key with no ':' shows only "abcd...".
TEST_F(SslConfig, ServiceKeyIsMaskedInTheConfigurationLine) {
    struct Case {
        const char *key;
        const char *shown;
    } cases[] = {
        {"short:svc", "short:svc"},
        {"12345678901234567890", "12345678901234567890"},
        {"abcdEFGHIJKLMNOPQRSTUVWXwxyz:my-service", "abcd...wxyz:my-service"},
        {"abcdefghijklmnopqrstuvwxyz", "abcd..."},
        {"abcdef:ghijklmnopqrstuvwxyz", "abcd...ef:ghijklmnopqrstuvwxyz"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.shown, vorn_ssl_masked_service_key(c.key)) << c.key;

    LogLines log;
    vorn_init_options_t options = test_options("abcdEFGHIJKLMNOPQRSTUVWXwxyz:my-service");
    options.collector = "collector.example.invalid:8443";
    Reporter reporter(options);
    ASSERT_EQ(0, reporter.init_result());
    // Besides the masked key, the line reports buf=100 from test_options and the default 200
    // transactions and batch size 2000.
    EXPECT_TRUE(
        log.has(">> SSL Reporter using host='collector.example.invalid' port='8443' log='' "
                "clientid='abcd...wxyz:my-service' buf=100 maxTransactions='200' flushMaxWaitTime='0' "
                "eventsFlushInterval='0' eventsFlushBatchSize='2000'"))
        << log.all();
}

// Each negative value other than -1 logs a warning naming the value and the default it is replaced
// by. The EC2 timeout is checked against its maximum of 3000.
TEST_F(SslConfig, InvalidNumbersFallBackToDefaults) {
    LogLines log;
    vorn_init_options_t options = test_options();
    options.bufsize = -5;
    options.max_transactions = -6;
    options.max_flush_wait_time = -7;
    options.events_flush_interval = -8;
    options.events_flush_batchsize = -9;
    options.ec2_metadata_timeout = 3001;
    LocalCollector collector;  // so that the default 5 s flush on destroy ends at once
    Reporter reporter(options, collector.port());
    ASSERT_EQ(0, reporter.init_result());
    for (const char *line :
         {"Buffer size '-5' not valid - using default 1000", "Max transaction '-6' not valid - using default 200",
          "Flush max wait time '-7' not valid - using default 5000",
          "Events flush interval '-8' not valid - using default 2",
          "Events flush batch size '-9' not valid - using default 2000",
          "EC2 metadata timeout '3001' exceeds max value of 3000 - using default 1000"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    // The default buffer of 1000 gives the largest queue, 10000 slots.
    EXPECT_EQ(10000u, reporter->getQueueSize());
    EXPECT_EQ(5000, reporter->getFlushMaxWaitTime());

    LogLines quiet;
    vorn_init_options_t defaults = test_options();
    defaults.bufsize = -1;
    defaults.ec2_metadata_timeout = -1;
    // Without a port this reporter uses the default collector. Only the -1 values differ from
    // test_options, and they must produce no warning.
    Reporter plain(defaults);
    EXPECT_FALSE(quiet.has("not valid")) << "-1 asks for the default silently";
    EXPECT_EQ(10000u, plain->getQueueSize());
}

// A batch limit of 0 KB is never reached: no event would ever be posted and
// every exit would wait out the flush time.
TEST_F(SslConfig, ZeroBatchSizeFallsBackToTheDefault) {
    LogLines log;
    vorn_init_options_t options = test_options();
    options.events_flush_batchsize = 0;
    LocalCollector collector;
    Reporter reporter(options, collector.port());
    ASSERT_EQ(0, reporter.init_result());
    EXPECT_TRUE(log.has("Events flush batch size '0' not valid - using default 2000")) << log.all();
    // The configuration line shows the substituted value, not the 0 that was asked for.
    EXPECT_TRUE(log.has("eventsFlushBatchSize='2000'")) << log.all();
}

TEST_F(SslConfig, UnwritableDiagnosticLogIsReportedAndIgnored) {
    LogLines log;
    vorn_init_options_t options = test_options();
    options.logname = "/nonexistent/corvatide/diagnostic.log";
    Reporter reporter(options);
    // An unopenable diagnostic log does not fail init. The warning includes the errno.
    EXPECT_EQ(0, reporter.init_result());
    EXPECT_TRUE(log.has("Failed to open diagnostic log file '/nonexistent/corvatide/diagnostic.log' -> errno="))
        << log.all();
}

// Event queue slots are bufsize × 10, clamped the same way as RingBuffer: 0 gives 2, 1 gives 10,
// and both 5000 and 20000 give 10000.
TEST_F(SslConfig, QueueCapacitiesFollowTheBufferSize) {
    struct Case {
        int bufsize;
        size_t events;
    } cases[] = {{0, 2}, {1, 10}, {5000, 10000}, {20000, 10000}};
    for (const Case &c : cases) {
        vorn_init_options_t options = test_options();
        options.bufsize = c.bufsize;
        Reporter reporter(options);
        EXPECT_EQ(c.events, reporter->getQueueSize()) << c.bufsize;
    }
}

// A trusted file without a certificate fails init and leaves the record without context or send
// function. A path that does not exist still initialises successfully.
TEST_F(SslConfig, TrustedFileWithoutCertificateFailsMissingFileUsesSystemStore) {
    vorn_init_options_t options = test_options();
    std::string empty = key_path("no-certificate.pem");
    options.trustedpath = empty.c_str();
    Reporter bad(options);
    EXPECT_EQ(VORN_SSL_INIT_TRUSTED_FILE_FAILED, bad.init_result());
    EXPECT_EQ(nullptr, bad.record().context);
    EXPECT_EQ(nullptr, bad.record().send);

    options.trustedpath = "/nonexistent/corvatide/trusted.pem";
    Reporter system(options);
    EXPECT_EQ(0, system.init_result());
}

TEST_F(SslConfig, RecordHoldsTheExtendedContextAndTheOperations) {
    Reporter reporter(test_options());
    ASSERT_EQ(0, reporter.init_result());
    vorn_reporter_t &r = reporter.record();
    // The record's context is the extension header with its magic, tag and name.
    // vorn_reporter_get_context returns the reporter inside that header.
    auto *ext = static_cast<vorn_reporter_ext_t *>(r.context);
    EXPECT_EQ(VORN_REPORTER_EXT_MAGIC, ext->magic);
    EXPECT_EQ(0x200001u, ext->tag);
    EXPECT_STREQ("ssl", ext->name);
    EXPECT_EQ(vorn_reporter_get_context(&r), ext->context);
    EXPECT_EQ(&vorn_reporter_ssl_send, r.send);
    EXPECT_EQ(&vorn_reporter_ssl_destroy, r.destroy);
    EXPECT_EQ(-1, r.get_profiling_interval(reporter.get()));
    // The senders are already trying the default collector: nothing answered
    // yet, or no connection.
    const int response = r.get_server_response(reporter.get());
    EXPECT_TRUE(response == 0 || response == 5) << response;
}

// Every entry point accepts a null instance. The readiness calls answer 1, send answers -1 and
// logs a line, destroy and server response answer 0, and the profiling interval answers -1.
TEST_F(SslEntryPoints, MissingInstanceAnswers) {
    LogLines log;
    EXPECT_EQ(1, vorn_reporter_ssl_event_ready(nullptr));
    EXPECT_EQ(1, vorn_reporter_ssl_profiling_ready(nullptr));
    EXPECT_EQ(1, vorn_reporter_ssl_status_ready(nullptr));
    EXPECT_EQ(-1, vorn_reporter_ssl_send(nullptr, 0, "x", 1));
    EXPECT_EQ(0, vorn_reporter_ssl_destroy(nullptr));
    EXPECT_EQ(0, vorn_reporter_ssl_get_server_response(nullptr));
    EXPECT_EQ(-1, vorn_reporter_ssl_get_profiling_interval(nullptr));
    EXPECT_TRUE(log.has("Unable to send - invalid parameters"));
}

TEST_F(SslEntryPoints, SendCapsLengthAndRoutesByChannel) {
    vorn_init_options_t options = test_options();
    Reporter reporter(options);
    vorn_ssl_reporter *ssl = reporter.get();
    // Null data is refused with -1. Channel 3 returns 0 and nothing is queued.
    EXPECT_EQ(-1, vorn_reporter_ssl_send(ssl, 0, nullptr, 5));
    EXPECT_EQ(0, reporter.send("abc", 3));
    EXPECT_EQ(0u, ssl->getQueuedCount());

    std::string big(70000, 'b');
    // An event longer than 65507 bytes is cut to that length, and the call returns the length
    // kept. Status and profiling sends return their length but do not enter the Events queue.
    EXPECT_EQ(65507, reporter.send(big, VORN_CHANNEL_EVENT));
    EXPECT_EQ(3, reporter.send("abc", VORN_CHANNEL_STATUS));
    EXPECT_EQ(3, reporter.send("abc", VORN_CHANNEL_PROFILING));
    EXPECT_EQ(1u, ssl->getQueuedCount()) << "only channel 0 lands in Events";
    auto message = ssl->eventsQueue().pop(std::chrono::steady_clock::now());
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(65507u, message->size());
}

// Producers hand their own buffers over while the consumer takes them: each
// message arrives whole, once, and the sanitizer build sees every buffer
// released exactly once (by the queue, or by the call for a refused channel).
TEST_F(SslEntryPoints, HandedOverBuffersCrossThreadsWhole) {
    vorn_init_options_t options = test_options();
    options.bufsize = 1000;  // room for every message: none is dropped
    Reporter reporter(options);
    vorn_ssl_reporter *ssl = reporter.get();
    constexpr int kThreads = 4, kEach = 500;
    // Builds a malloc'd buffer without a terminator, containing "thread:i" followed by i % 700 'x'
    // characters. Ownership passes to vorn_reporter_ssl_send_owned.
    auto owned = [](int thread, int i) {
        std::string text = std::to_string(thread) + ":" + std::to_string(i) + std::string(i % 700, 'x');
        char *data = static_cast<char *>(std::malloc(text.size()));
        std::memcpy(data, text.data(), text.size());
        return std::make_pair(data, text.size());
    };
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                auto message = owned(t, i);
                EXPECT_EQ(static_cast<int>(message.second),
                          vorn_reporter_ssl_send_owned(ssl, VORN_CHANNEL_EVENT, message.first, message.second));
                auto refused = owned(t, i);
                // An unknown channel returns 0.
                EXPECT_EQ(0, vorn_reporter_ssl_send_owned(ssl, 99, refused.first, refused.second));
            }
        });
    std::vector<int> next(kThreads, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int taken = 0;
    // Bounded by 20 s overall, so a lost message ends the loop with taken short of the total
    // instead of hanging. Each pop waits at most 50 ms.
    while (taken < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
        auto message = ssl->eventsQueue().pop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (!message) continue;
        std::string text = message->str();
        // std::stoi stops at the ':', which leaves the producer index.
        int thread = std::stoi(text);
        int i = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(next[thread]++, i) << "in order per producer, none lost";
        // From the ':' to the end is 1 + digits of i + i % 700. For example, i = 703 gives 1 + 3 +
        // 3 = 7.
        EXPECT_EQ(text.size() - text.find(':'), 1 + std::to_string(i).size() + i % 700u);
        taken++;
    }
    for (std::thread &producer : producers) producer.join();
    EXPECT_EQ(kThreads * kEach, taken);
    // A null instance refuses the buffer with -1.
    EXPECT_EQ(-1, vorn_reporter_ssl_send_owned(nullptr, VORN_CHANNEL_EVENT, static_cast<char *>(std::malloc(1)), 1))
        << "freed when refused";
}

// bufsize 1 gives 10 slots, of which 9 can be held. Events stops reporting ready when one slot is
// free and reports ready again only at two free. Repeated queries at the same level do not log
// again, so each transition, including the first ready at 0/9, appears once.
TEST_F(SslEntryPoints, ReadinessHasHysteresisAndEachTransitionLogsOnce) {
    LogLines log;
    vorn_init_options_t options = test_options();
    options.bufsize = 1;  // Events holds 9
    Reporter reporter(options);
    vorn_ssl_reporter *ssl = reporter.get();
    EXPECT_EQ(1, vorn_reporter_ssl_event_ready(ssl));
    for (int i = 0; i < 7; i++) reporter.send("e");
    EXPECT_EQ(1, vorn_reporter_ssl_event_ready(ssl)) << "two slots free";
    EXPECT_EQ(2, vorn_get_internal_stats()->event_queue_free);
    reporter.send("e");
    EXPECT_EQ(0, vorn_reporter_ssl_event_ready(ssl)) << "one slot free";
    EXPECT_EQ(0, vorn_reporter_ssl_event_ready(ssl));
    EXPECT_EQ(1, vorn_get_internal_stats()->event_queue_free);
    ssl->eventsQueue().pop(std::chrono::steady_clock::now());
    EXPECT_EQ(1, vorn_reporter_ssl_event_ready(ssl)) << "two slots free again";
    EXPECT_EQ(1u, log.count("Events: Send queue limit reached at 8/9"));
    EXPECT_EQ(1u, log.count("Events: Send queue ready at 0/9"));
    EXPECT_EQ(1u, log.count("Events: Send queue ready at 7/9"));
}

// bufsize 1000 gives 10000 slots with 9999 usable. The 10000th send drops "0", so the oldest left
// is "1". The queued count still includes all 10000 accepted sends.
TEST_F(SslEntryPoints, DefaultBufferHolds9999AndThe10000thPushDropsTheOldest) {
    LogLines log;
    vorn_init_options_t options = test_options();
    options.bufsize = 1000;
    Reporter reporter(options);
    vorn_ssl_reporter *ssl = reporter.get();
    for (int i = 0; i < 9999; i++) reporter.send(std::to_string(i));
    EXPECT_EQ(9999u, ssl->getQueueLength());
    EXPECT_EQ(0u, ssl->getOverflowedCount());
    reporter.send("last");
    EXPECT_EQ(9999u, ssl->getQueueLength());
    EXPECT_EQ(1u, ssl->getOverflowedCount());
    EXPECT_EQ(9999u, ssl->getQueueLargest());
    EXPECT_EQ(10000u, ssl->getQueuedCount());
    EXPECT_TRUE(log.has("RingBuffer.push() overflow - dropping element at 0"));
    EXPECT_EQ("1", ssl->eventsQueue().pop(std::chrono::steady_clock::now())->str());
}

// The default precision is 2. Setting a value clamps it to the range 1 to 5.
TEST_F(SslEntryPoints, HistogramPrecisionIsClamped) {
    vorn_init_options_t options = test_options();
    Reporter reporter(options);
    EXPECT_EQ(2, reporter->getHistogramPrecision());
    struct Case {
        int in, out;
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5}, {100, 5}};
    for (const Case &c : cases) {
        reporter->setHistogramPrecision(c.in);
        EXPECT_EQ(c.out, reporter->getHistogramPrecision()) << c.in;
    }
}

// The back-off with the production timings: only the schedule is computed.
TEST_F(SslSender, RetryDelaysGrowByHalfToAMinuteAndGiveUpAfterTwenty) {
    // The production timings are restored right after construction, before any delay is computed.
    // The schedule below can therefore come only from values the reporter took when it was built.
    VornSslTiming saved = vorn_ssl_timing;
    vorn_ssl_timing = VornSslTiming{};
    vorn_ssl_reporter ssl("key", "", 200, 0, 2, 2000, 1000, 10);
    vorn_ssl_timing = saved;

    // Each delay is 1.5 times the previous one, truncated: 1125 × 1.5 = 1687.5 becomes 1687.
    // Growth stops at 60000 once 43222 × 1.5 = 64833 would pass it.
    const int64_t expected[] = {500,   750,   1125,  1687,  2530,  3795,  5692,  8538,  12807, 19210,
                                28815, 43222, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000};
    vorn_ssl_reporter::Retry retry;
    for (int64_t delay : expected) {
        auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(0, ssl.setRetryDelay(retry, "test"));
        auto scheduled = std::chrono::duration_cast<std::chrono::milliseconds>(retry.next - before).count();
        // Allows 50 ms for the time between `before` and the call.
        EXPECT_NEAR(delay, scheduled, 50);
    }
    EXPECT_EQ(-1, ssl.setRetryDelay(retry, "test")) << "the 21st consecutive call gives up";
    EXPECT_FALSE(retry.retrying);
    EXPECT_EQ(0, ssl.setRetryDelay(retry, "test")) << "and the next one starts afresh";
    EXPECT_EQ(2, retry.count);
}

// The address must be "host:port" with a numeric port. A missing ':' or a bad or empty port
// returns -1 and keeps the previous address. Each accepted address replaces the socket parameters,
// starting from old.invalid:1.
TEST_F(SslSender, RedirectAddressMustBeHostColonPort) {
    LogLines log;
    vorn_ssl_reporter ssl("key", "", 200, 0, 2, 2000, 1000, 10);
    ssl.setSocketParams("old.invalid", 1);
    struct Case {
        const char *address;
        int rc;
        const char *host;
        int port;
        const char *message;
    } cases[] = {
        {"127.0.0.1:4443", 0, "127.0.0.1", 4443, "setRedirectAddress: setting redirect address to 127.0.0.1:4443"},
        {"nocolon", -1, "127.0.0.1", 4443, "setRedirectAddress: invalid redirect address: nocolon"},
        {"host:44a3", -1, "127.0.0.1", 4443, "setRedirectAddress: invalid port: 44a3"},
        {"host:", -1, "127.0.0.1", 4443, "setRedirectAddress: invalid port: "},
        {"other.invalid:8443", 0, "other.invalid", 8443, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, ssl.setRedirectAddress(c.address)) << c.address;
        std::string host;
        int port = 0;
        ssl.getSocketParams(host, port);
        EXPECT_EQ(c.host, host) << c.address;
        EXPECT_EQ(c.port, port) << c.address;
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.message;
        }
    }
}

// One batch after another through the same strings: each holds what was
// added last, and what is kept between batches fills its budget without
// passing it.
TEST(BsonMessagesReuse, ReusedStringsHoldTheNewBytesAndTheSparesStayBounded) {
    struct Case {
        const char *name;
        size_t count, bytes;
        bool fills_the_budget;
    } cases[] = {
        {"ASteadyStreamsBatch", 1000, 400, true},
        {"SmallerMessagesInLargerStrings", 50, 100, true},
        {"LargerMessagesThanTheSpares", 20, 900, true},
        {"MessagesTooLargeToKeep", 5, 4000, false},
    };
    BsonMessages batch;
    for (const Case &c : cases) {
        // Each message is a run of one letter chosen by its index, so the check below catches both
        // stale bytes and misordering. The temporary string dies after the call, so add must copy
        // it.
        for (size_t i = 0; i < c.count; i++) batch.add(std::string(c.bytes, 'a' + i % 26).data(), c.bytes);
        ASSERT_EQ(c.count, batch.messages.size()) << c.name;
        EXPECT_EQ(c.count * c.bytes, batch.size) << c.name;
        for (size_t i = 0; i < c.count; i++)
            ASSERT_EQ(std::string(c.bytes, 'a' + i % 26), batch.messages[i]) << c.name << " " << i;
        batch.clear();
        EXPECT_TRUE(batch.messages.empty()) << c.name;
        EXPECT_EQ(0u, batch.size) << c.name;
        // After clear the kept spares never exceed kSpareBytes. When they fill the budget, they
        // end within kSpareCapacity of it.
        EXPECT_LE(batch.spareBytes(), BsonMessages::kSpareBytes) << c.name;
        if (c.fills_the_budget) {
            EXPECT_GT(batch.spareBytes(), BsonMessages::kSpareBytes - BsonMessages::kSpareCapacity) << c.name;
        }
    }
}

TEST_F(SslSender, GetMessagesTakesWhatWasQueuedAndStopsAtTheLimitOnlyOnEntry) {
    vorn_ssl_reporter ssl("key", "", 200, 0, 2, 2000, 1000, 10);
    vorn_ssl_reporter::StringQueue queue(100);
    for (int i = 0; i < 5; i++) queue.push(QueuedMessage::copyOf(std::string(600, 'a' + i).data(), 600));
    BsonMessages batch;
    // With a limit of 1, every message already queued at entry is still taken: 5 × 600 = 3000
    // bytes.
    EXPECT_EQ(3000u, ssl.getMessages(queue, batch, 1)) << "every message queued at entry, past the limit";
    EXPECT_EQ(5u, batch.messages.size());
    EXPECT_EQ(std::string(600, 'e'), batch.messages[4]);

    queue.push(QueuedMessage::copyOf("more", 4));
    // The batch is already past its limit on entry, so the new message stays queued.
    EXPECT_EQ(3000u, ssl.getMessages(queue, batch, 1)) << "a full batch takes nothing";
    EXPECT_EQ(1u, queue.occupancy());

    auto past = std::chrono::steady_clock::now() - 1ms;
    auto future = std::chrono::steady_clock::now() + 1h;
    // While the deadline is ahead, 3000 bytes reach a limit of 2 but not a limit of 3. A passed
    // deadline reports the limit reached either way.
    EXPECT_TRUE(vorn_ssl_reporter::batchLimitReached(batch, future, 2));
    EXPECT_FALSE(vorn_ssl_reporter::batchLimitReached(batch, future, 3));
    EXPECT_TRUE(vorn_ssl_reporter::batchLimitReached(batch, past, 3));
}

// With no flush wait, destroy returns within a second even with an event queued, and logs no flush
// failure.
TEST_F(SslLifecycle, DestroyWithZeroWaitDoesNotFlush) {
    vorn_init_options_t options = test_options();
    Reporter reporter(options);
    reporter.send(event_doc(1));
    LogLines log;
    std::chrono::milliseconds took{};
    EXPECT_EQ(1, reporter.destroy(&took));
    EXPECT_LT(took.count(), 1000);
    EXPECT_FALSE(log.has("Failed to flush"));
    EXPECT_TRUE(log.has("STOPPING: SSL Reporter sender thread terminated"));
}

TEST_F(SslLifecycle, DestroyWithNothingToDeliverDoesNotWait) {
    vorn_init_options_t options = test_options();
    options.max_flush_wait_time = 5000;
    Reporter reporter(options);
    // Even with a 5 s flush wait, an empty queue lets destroy return within a second.
    std::this_thread::sleep_for(50ms);  // the sender has tried and failed to connect
    std::chrono::milliseconds took{};
    EXPECT_EQ(1, reporter.destroy(&took));
    EXPECT_LT(took.count(), 1000);
}

// The library's code may be unloaded once its reporter is destroyed: no
// thread of its own, the TLS set-up's included, may still run then. Against
// an unresolvable collector the senders never wait for that set-up, and the
// destroy follows at once: the set-up is still under way.
TEST_F(SslLifecycle, DestroyLeavesNoThreadBehind) {
    // Counts the entries in /proc/self/task except "." and "..". If the directory cannot be opened
    // it returns 0, and the comparison then holds trivially.
    auto threads = [] {
        size_t n = 0;
        if (DIR *dir = opendir("/proc/self/task")) {
            while (dirent *entry = readdir(dir)) n += entry->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    };
    const size_t before = threads();
    Reporter reporter(test_options());
    ASSERT_EQ(0, reporter.init_result());
    EXPECT_EQ(1, reporter.destroy());
    EXPECT_LE(threads(), before);
}

TEST_F(SslLifecycle, DefaultCollectorIsNeverResolved) {
    LogLines log;
    vorn_init_options_t options = test_options();
    Reporter reporter(options);
    // The reserved-domain warning names the default host. The server response then settles at 5.
    ASSERT_TRUE(log.wait_for("is in a reserved domain and cannot be reached"));
    EXPECT_TRUE(log.has("host 'collector.corvatide.invalid'"));
    EXPECT_TRUE(eventually([&] { return reporter->getServerResponse() == 5; }));
}

}  // namespace
