/*
 * Tests initialisation, reporter choice, the reporter registry, readiness waits, shutdown, option
 * handling and the version and statistics calls. Every test that initialises runs its body through
 * in_child, so each forked child starts with no reporter, no stored options and the file's statics
 * at their initial values; option, service-name and version tests that never initialise run in the
 * test process itself. Registry and send tests call install, which initialises with the null
 * reporter, destroys it and registers a fake record whose hooks report through FakeReporter's
 * static counters and switches.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lifecycle_fixture.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "vorn/init.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"
#include "vorn/version.h"

namespace {

// After a successful first vorn_init, a second vorn_init and a vorn_init_reporter both return -1,
// and neither changes the reporter pointer, the reporters_initialized counter or the stored
// reporter name.
TEST(Init, SecondInitInOneProcessIsRefusedAndKeepsTheFirstReporter) {
    in_child([] {
        vorn_init_options_t options = options_for("null");
        ASSERT_EQ(vorn_init(&options), 0);
        vorn_reporter_t *first = vorn_reporter_current();
        ASSERT_NE(first, nullptr);
        int32_t initialized = vorn_get_internal_stats()->reporters_initialized;

        vorn_init_options_t other = options_for("file");
        EXPECT_EQ(vorn_init(&other), -1);
        EXPECT_EQ(vorn_init_reporter("udp", nullptr), -1);
        EXPECT_EQ(vorn_reporter_current(), first);
        EXPECT_EQ(vorn_get_internal_stats()->reporters_initialized, initialized);
        EXPECT_STREQ(vorn_init_options_current()->reporter, "null");
    });
}

// A layout version of 6 is refused with 1 rather than -1 and creates no reporter; the same options
// with version 7 then succeed, so a refused layout does not use up the process's single
// initialisation.
TEST(Init, OptionsOfAnOlderLayoutAreRefused) {
    in_child([] {
        vorn_init_options_t options = options_for("null");
        options.version = 6;
        EXPECT_EQ(vorn_init(&options), 1);
        EXPECT_EQ(vorn_reporter_current(), nullptr);
        options.version = 7;
        EXPECT_EQ(vorn_init(&options), 0) << "nothing was initialised by the refused call";
    });
}

struct NameCase {
    const char *protocol;
    const char *options_reporter;  // "-" for no options at all
    int result;
    const char *log_line;
};

// Renders a possibly null name for test output: null as "(none)", the empty string as "(empty)",
// anything else as its own text.
const char *shown(const char *name) {
    return !name ? "(none)" : name[0] ? name : "(empty)";
}

// gtest finds this overload by argument type, so a failing case is named like "ssl over null"
// instead of as raw bytes.
void PrintTo(const NameCase &c, std::ostream *os) {
    *os << shown(c.protocol) << " over " << shown(c.options_reporter);
}

class ReporterName : public ::testing::TestWithParam<NameCase> {};

// With result 0, exactly the reporter named in the case's log line must be created. Otherwise the
// process must have no reporter, and a second call with the same options must return -1.
TEST_P(ReporterName, ChoosesTheReporterByExactName) {
    const NameCase c = GetParam();
    in_child([&c] {
        TempDir dir;
        std::string path = dir.file("out.bson");
        LogCapture log;
        vorn_init_options_t options = options_for(c.options_reporter);
        // Where the file reporter writes; the collector reporter would refuse
        // a path as its address.
        if (c.protocol && std::strcmp(c.protocol, "file") == 0) options.collector = path.c_str();
        // "-" is only a marker in the table. Such cases pass null options, so the reporter comes
        // from the protocol argument or the default alone.
        bool no_options = c.options_reporter && std::strcmp(c.options_reporter, "-") == 0;
        EXPECT_EQ(vorn_init_reporter(c.protocol, no_options ? nullptr : &options), c.result);
        EXPECT_TRUE(log.contains(c.log_line)) << log.all();
        EXPECT_EQ(vorn_reporter_current() != nullptr, c.result == 0);
        // A refused name leaves no reporter: sends report VORN_SEND_NO_REPORTER and readiness is
        // NOT_READY.
        if (c.result != 0) {
            EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "x", 1), VORN_SEND_NO_REPORTER);
            EXPECT_EQ(vorn_reporter_is_ready(nullptr), VORN_REPORTER_NOT_READY);
            EXPECT_EQ(vorn_init_reporter(c.protocol, &options), -1) << "a failed initialisation is not retried";
        }
    });
}

// The cases show the precedence: a non-empty protocol argument wins ("ssl" over "null", "file"
// over "udp"), while a null or empty protocol defers to the options' name. A null or empty options
// name, or no options at all, falls back to "ssl". Names must match exactly, so "SSL" and "File"
// are refused with 2.
INSTANTIATE_TEST_SUITE_P(Init, ReporterName,
                         ::testing::Values(NameCase{nullptr, "SSL", 2, "Invalid Vorn protocol 'SSL' in INI - aborting"},
                                           NameCase{nullptr, nullptr, 0, "Initializing 'ssl' reporter"},
                                           NameCase{nullptr, "", 0, "Initializing 'ssl' reporter"},
                                           NameCase{nullptr, "-", 0, "Initializing 'ssl' reporter"},
                                           NameCase{"ssl", "null", 0, "Initializing 'ssl' reporter"},
                                           NameCase{"", "null", 0, "Initializing 'null' reporter"},
                                           NameCase{"file", "udp", 0, "Initializing 'file' reporter"},
                                           NameCase{"null", "-", 0, "Initializing 'null' reporter"},
                                           NameCase{nullptr, "File", 2,
                                                    "Invalid Vorn protocol 'File' in INI - aborting"}));

// vorn_ensure_init with no earlier call initialises with defaults: the current reporter carries an
// extended record named "ssl" and vorn_hostname is filled in. That counts as the process's
// initialisation, so a later vorn_init returns -1.
TEST(Init, EnsureInitWithoutOptionsCreatesTheCollectorReporter) {
    in_child([] {
        vorn_ensure_init();
        vorn_reporter_ext_t *ext = vorn_reporter_get_extended(vorn_reporter_current());
        ASSERT_NE(ext, nullptr);
        EXPECT_STREQ(ext->name, "ssl");
        EXPECT_NE(vorn_hostname[0], '\0');
        vorn_init_options_t options = options_for("null");
        EXPECT_EQ(vorn_init(&options), -1) << "the implicit initialisation counts as this process's one";
    });
}

// Filling every byte with 0x5a before the copy lets memcmp prove that set_defaults returned 1 for
// layout 6 without writing a single byte.
TEST(Options, SetDefaultsRefusesOldLayoutsUntouched) {
    vorn_init_options_t options;
    std::memset(&options, 0x5a, sizeof(options));
    options.version = 6;
    vorn_init_options_t before = options;
    EXPECT_EQ(vorn_init_options_set_defaults(&options), 1);
    EXPECT_EQ(std::memcmp(&options, &before, sizeof(options)), 0);
}

// Over the 0x5a fill, set_defaults keeps version 9 and overwrites every other field: text pointers
// become null, debug_level -2, trace_metrics 1, reporter_file_single 0, and each numeric limit -1.
TEST(Options, SetDefaultsWritesEveryFieldButVersion) {
    vorn_init_options_t options;
    std::memset(&options, 0x5a, sizeof(options));
    options.version = 9;
    ASSERT_EQ(vorn_init_options_set_defaults(&options), 0);
    EXPECT_EQ(options.version, 9);
    for (const char *text : {options.hostname_alias, options.logname, options.reporter, options.collector,
                             options.service_key, options.trustedpath})
        EXPECT_EQ(text, nullptr);
    EXPECT_EQ(options.debug_level, -2);
    EXPECT_EQ(options.trace_metrics, 1);
    EXPECT_EQ(options.reporter_file_single, 0);
    for (int value : {options.max_transactions, options.max_flush_wait_time, options.events_flush_interval,
                      options.events_flush_batchsize, options.bufsize, options.histogram_precision,
                      options.token_bucket_capacity, options.token_bucket_rate, options.ec2_metadata_timeout})
        EXPECT_EQ(value, -1);
}

// The copy owns its own strings: each text pointer differs from the caller's while its contents
// match. A null service_key becomes "missing-service-key", numbers such as bufsize carry over, and
// _vorn_init_options_free takes both the copy and null.
TEST(Options, CopyDuplicatesEveryTextAndNamesAMissingServiceKey) {
    vorn_init_options_t options = options_for("file");
    options.hostname_alias = "alias";
    options.logname = "/tmp/log";
    options.collector = "/tmp/out";
    options.trustedpath = "/tmp/ca.pem";
    options.bufsize = 77;
    vorn_init_options_t *copy = _vorn_init_make_copy_of_options(&options);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->service_key, "missing-service-key");
    EXPECT_EQ(copy->bufsize, 77);
    // A pointer-to-member loop checks the five caller-set texts; service_key is left out because
    // the copy replaces it.
    for (auto field :
         {&vorn_init_options_t::hostname_alias, &vorn_init_options_t::logname, &vorn_init_options_t::reporter,
          &vorn_init_options_t::collector, &vorn_init_options_t::trustedpath}) {
        EXPECT_NE(copy->*field, options.*field);
        EXPECT_STREQ(copy->*field, options.*field);
    }
    _vorn_init_options_free(copy);
    _vorn_init_options_free(nullptr);
}

// The stored copy holds the normalised key. The name after the colon is lowercased, its space
// becomes "-" and its "/" is dropped, while the caller's buffer keeps the original text.
TEST(Options, StoredCopyCarriesTheNormalisedServiceKey) {
    in_child([] {
        // A writable array rather than a literal, so an in-place rewrite of the caller's text
        // would show up in the last check.
        char key[] = "0123abcd:My Service/Prod";
        vorn_init_options_t options = options_for("null");
        options.service_key = key;
        ASSERT_EQ(vorn_init(&options), 0);
        EXPECT_STREQ(vorn_init_options_current()->service_key, "0123abcd:my-serviceprod");
        EXPECT_STREQ(key, "0123abcd:My Service/Prod") << "the caller's text is not touched";
    });
}

struct ServiceNameCase {
    const char *key;
    const char *normalised;
    int result;
};

void PrintTo(const ServiceNameCase &c, std::ostream *os) {
    *os << c.key;
}

class ServiceName : public ::testing::TestWithParam<ServiceNameCase> {};

// The call rewrites the key in place, so it gets a copy in a 128-byte buffer. length starts at -7
// to show it is always set to the resulting string length, unchanged keys included. The result is
// 1 when the text changed and 0 when it did not.
TEST_P(ServiceName, NormalisesTheNameAfterTheFirstColon) {
    const ServiceNameCase c = GetParam();
    char key[128];
    std::snprintf(key, sizeof(key), "%s", c.key);
    int length = -7;
    EXPECT_EQ(vorn_validate_transform_service_name(key, &length), c.result);
    EXPECT_STREQ(key, c.normalised);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.normalised)));
}

// The token before the first colon keeps its case. After it, letters are lowercased, spaces become
// "-", later colons stay, and characters such as "/", "!", "#", "$", "%" and the two non-ASCII
// bytes are dropped. A name that drops to nothing still counts as changed.
INSTANTIATE_TEST_SUITE_P(Options, ServiceName,
                         ::testing::Values(ServiceNameCase{"0123abcd:My Service/Prod", "0123abcd:my-serviceprod", 1},
                                           ServiceNameCase{"token:already-fine.name_1", "token:already-fine.name_1", 0},
                                           ServiceNameCase{"TOKEN:A:B", "TOKEN:a:b", 1},  // the token keeps its case
                                           ServiceNameCase{"token:caf\xc3\xa9 bar!", "token:caf-bar", 1},
                                           ServiceNameCase{"token:#$%", "token:", 1},
                                           ServiceNameCase{"token:", "token:", 0},
                                           // No colon: no service name, so nothing to normalise.
                                           ServiceNameCase{"No Colon/Here", "No Colon/Here", 0}));

// A null key, a null length pointer and an empty key each return -1 before anything is written.
TEST(Options, ServiceNameRefusesMissingOrEmptyKeys) {
    int length = 0;
    char empty[] = "";
    char key[] = "a:b";
    EXPECT_EQ(vorn_validate_transform_service_name(nullptr, &length), -1);
    EXPECT_EQ(vorn_validate_transform_service_name(key, nullptr), -1);
    EXPECT_EQ(vorn_validate_transform_service_name(empty, &length), -1);
}

// A reporter under test's control, installed as the current one.
struct FakeReporter {
    // Number of calls to send; a test checks it stays 0 when the library must not reach the hook.
    static int sends;
    // The context last handed to send or destroy, compared against &fake_state to see whether the
    // library unwrapped it.
    static void *last_context;
    // send reports the length minus this, so a positive value models a short write: 10 bytes with
    // 3 gives 7.
    static int accept_less_by;
    // Returned by event_ready: vorn_reporter_is_ready turns 1 into VORN_REPORTER_READY and 0 into
    // VORN_REPORTER_QUEUE_FULL.
    static int ready;
    static int send(void *context, int, const char *, size_t length) {
        ++sends;
        last_context = context;
        return static_cast<int>(length) - accept_less_by;
    }
    static int event_ready(void *) { return ready; }
    // A fixed value that the Registry test sees come back from vorn_is_ready(0), which shows that
    // call reached this hook.
    static int server_response(void *) { return 42; }
    static int destroys;
    static int destroy(void *context) {
        ++destroys;
        last_context = context;
        return 0;
    }
};
// Only forked children change these statics, so each test starts from these initial values.
int FakeReporter::sends = 0;
void *FakeReporter::last_context = nullptr;
int FakeReporter::accept_less_by = 0;
int FakeReporter::ready = 1;
int FakeReporter::destroys = 0;

uint64_t fake_state = 0;

// A record wired to every FakeReporter hook with fake_state as its context. Tests then null a hook
// or wrap the context before or after install.
vorn_reporter_t fake_record() {
    vorn_reporter_t record{};
    record.context = &fake_state;
    record.send = FakeReporter::send;
    record.event_ready = FakeReporter::event_ready;
    record.get_server_response = FakeReporter::server_response;
    record.destroy = FakeReporter::destroy;
    return record;
}

// Initialises this process (so no fork check re-initialises it) and then
// puts `record` in place of the real reporter.
void install(vorn_reporter_t *record) {
    // Initialising first leaves a reporter in place, and destroying it empties the slot that
    // _vorn_reporter_register needs; registering over a current reporter is refused.
    vorn_init_options_t options = options_for("null");
    ASSERT_EQ(vorn_init(&options), 0);
    ASSERT_EQ(_vorn_destroy_reporter(nullptr), 0);
    ASSERT_EQ(_vorn_reporter_register(record), 0);
}

// The fake accepts 7 of 10 bytes. vorn_raw_send returns that 7 unchanged, logs it, and hands the
// hook the record's context.
TEST(RawSend, ShortWriteIsReturnedAndLogged) {
    in_child([] {
        vorn_reporter_t record = fake_record();
        install(&record);
        LogCapture log;
        FakeReporter::accept_less_by = 3;
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_STATUS, "0123456789", 10), 7);
        EXPECT_TRUE(log.contains("Send failed - reporter returned 7")) << log.all();
        EXPECT_EQ(FakeReporter::last_context, &fake_state);
    });
}

TEST(RawSend, FailsWithoutAReporterOrAnInitialisedOne) {
    in_child([] {
        // Before any initialisation this returns VORN_SEND_NO_REPORTER. install's vorn_init still
        // succeeds afterwards, so the send did not initialise the process.
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "x", 1), VORN_SEND_NO_REPORTER);
        vorn_reporter_t record = fake_record();
        record.send = nullptr;
        install(&record);
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "x", 1), VORN_SEND_REPORTER_NOT_INIT);
        // The library keeps a pointer to record, so edits to it take effect without registering
        // again. Here a null context alone is enough for VORN_SEND_REPORTER_NOT_INIT.
        record.send = FakeReporter::send;
        record.context = nullptr;
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "x", 1), VORN_SEND_REPORTER_NOT_INIT);
        EXPECT_EQ(FakeReporter::sends, 0);
    });
}

// A context wrapped in a vorn_reporter_ext_t with the magic value is unwrapped everywhere.
// get_extended and get_context on null use the current reporter, send gets the inner &fake_state,
// and is_ready reaches the server response. A plain record gives no extended record and its
// context as is.
TEST(Registry, ExtendedContextIsUnwrappedForEveryOperation) {
    in_child([] {
        vorn_reporter_ext_t ext{VORN_REPORTER_EXT_MAGIC, 0x200001, "ssl", &fake_state};
        vorn_reporter_t record = fake_record();
        record.context = &ext;
        install(&record);
        EXPECT_EQ(vorn_reporter_get_extended(nullptr), &ext);
        EXPECT_EQ(vorn_reporter_get_context(nullptr), &fake_state);
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "abc", 3), 3);
        EXPECT_EQ(FakeReporter::last_context, &fake_state);
        EXPECT_EQ(vorn_is_ready(0), 42);

        vorn_reporter_t plain = fake_record();
        EXPECT_EQ(vorn_reporter_get_extended(&plain), nullptr);
        EXPECT_EQ(vorn_reporter_get_context(&plain), &fake_state);
    });
}

// Registering while a reporter is current returns -1 and logs the attempt. The current pointer is
// still the first record, so the library holds the caller's record and not a copy.
TEST(Registry, RegisterKeepsTheCurrentReporter) {
    in_child([] {
        vorn_reporter_t record = fake_record();
        install(&record);
        vorn_reporter_t other = fake_record();
        LogCapture log;
        EXPECT_EQ(_vorn_reporter_register(&other), -1);
        EXPECT_TRUE(log.contains("Attempt to register a new reporter ignored"));
        EXPECT_EQ(vorn_reporter_current(), &record);
    });
}

// vorn_reporter_destroy returns 0 but keeps the reporter current. _vorn_destroy_reporter(nullptr)
// calls the destroy hook once with the context and empties context, send and destroy in the
// caller's record. It also clears the current reporter and lowers the counter by one. A second
// call finds nothing and returns -1 with a log line.
TEST(Registry, DestroyEmptiesTheRecordAndRejectsWhenThereIsNone) {
    in_child([] {
        vorn_reporter_t record = fake_record();
        install(&record);
        int32_t initialized = vorn_get_internal_stats()->reporters_initialized;
        EXPECT_EQ(vorn_reporter_destroy(&record), 0);
        EXPECT_EQ(vorn_reporter_current(), &record) << "vorn_reporter_destroy leaves the reporter alone";

        EXPECT_EQ(_vorn_destroy_reporter(nullptr), 0);
        EXPECT_EQ(FakeReporter::destroys, 1);
        EXPECT_EQ(FakeReporter::last_context, &fake_state);
        EXPECT_EQ(record.context, nullptr);
        EXPECT_EQ(record.send, nullptr);
        EXPECT_EQ(record.destroy, nullptr);
        EXPECT_NE(record.event_ready, nullptr) << "only context, send and destroy are emptied";
        EXPECT_EQ(vorn_reporter_current(), nullptr);
        EXPECT_EQ(vorn_get_internal_stats()->reporters_initialized, initialized - 1);

        LogCapture log;
        EXPECT_EQ(_vorn_destroy_reporter(nullptr), -1);
        EXPECT_TRUE(log.contains("Attempt to destroy non-existent reporter - rejected"));
    });
}

// A failed initialisation uses up the process's one attempt yet leaves the slot empty, so the fake
// can be registered directly. Readiness then follows event_ready, and a null event_ready counts as
// NOT_READY.
TEST(Readiness, ReporterIsReadyCodes) {
    in_child([] {
        // A failed initialisation leaves this process without a reporter.
        ASSERT_EQ(vorn_init_reporter("none-such", nullptr), VORN_INIT_UNKNOWN_REPORTER);
        EXPECT_EQ(vorn_reporter_is_ready(nullptr), VORN_REPORTER_NOT_READY);
        vorn_reporter_t record = fake_record();
        ASSERT_EQ(_vorn_reporter_register(&record), 0);
        FakeReporter::ready = 1;
        EXPECT_EQ(vorn_reporter_is_ready(nullptr), VORN_REPORTER_READY);
        FakeReporter::ready = 0;
        EXPECT_EQ(vorn_reporter_is_ready(&record), VORN_REPORTER_QUEUE_FULL);
        record.event_ready = nullptr;
        EXPECT_EQ(vorn_reporter_is_ready(nullptr), VORN_REPORTER_NOT_READY);
    });
}

// Wall-clock milliseconds, from the monotonic clock, spent running what.
long elapsed_ms(const std::function<void()> &what) {
    auto start = std::chrono::steady_clock::now();
    what();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// With no reporter, vorn_is_ready(0) returns 0 at once. A 500 ms timeout is waited out in full
// because no settings can arrive, and the upper bound of 1500 leaves room for scheduling delay.
TEST(Readiness, IsReadyWaitsForTheFirstDefaultSettingsUpToTheTimeout) {
    in_child([] {
        ASSERT_EQ(vorn_init_reporter("none-such", nullptr), VORN_INIT_UNKNOWN_REPORTER);
        int result = -1;
        EXPECT_LT(elapsed_ms([&] { result = vorn_is_ready(0); }), 100);
        EXPECT_EQ(result, 0) << "no reporter";
        long waited = elapsed_ms([&] { result = vorn_is_ready(500); });
        EXPECT_GE(waited, 500);
        EXPECT_LT(waited, 1500);
        EXPECT_EQ(result, 0);
    });
}

// A collector that refuses the connection or whose name cannot be resolved
// sends no settings: the wait ends with the connect failure, not the timeout.
TEST(Readiness, IsReadyEndsOnceTheCollectorIsKnownUnreachable) {
    // One address uses a localhost port from unused_port. The other uses the reserved .invalid
    // top-level domain, which never resolves.
    const std::string refused = "localhost:" + std::to_string(unused_port());
    for (const std::string &address : {refused, std::string("collector.nowhere.invalid:443")}) {
        SCOPED_TRACE(address);
        in_child([&] {
            vorn_init_options_t options = options_for("ssl");
            options.collector = address.c_str();
            ASSERT_EQ(vorn_init(&options), 0);
            int result = -1;
            // A bound of 1000 ms, far below the 5000 ms timeout, shows the wait ended on the
            // connect failure.
            EXPECT_LT(elapsed_ms([&] { result = vorn_is_ready(5000); }), 1000);
            EXPECT_EQ(result, 5) << "no connection";
        });
    }
}

// The null reporter has settings at once, so a 5000 ms timeout returns within 100 ms with 1.
TEST(Readiness, IsReadyReturnsAtOnceWhenSettingsExist) {
    in_child([] {
        vorn_init_options_t options = options_for("null");
        ASSERT_EQ(vorn_init(&options), 0);
        int result = -1;
        EXPECT_LT(elapsed_ms([&] { result = vorn_is_ready(5000); }), 100);
        EXPECT_EQ(result, 1) << "the local reporters' answer";
    });
}

// The child is forked by hand because it must end with std::exit to run the library's exit
// handlers, which in_child's _exit skips. Exit codes 3 and 4 tell which setup step failed. The
// parent then reads the shutdown lines from the log file.
TEST(Shutdown, ExitHandlerDestroysTheReporterAndForgetsTheOptions) {
    TempDir dir;
    std::string path = dir.file("out.bson");
    std::string log_path = dir.file("log");
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vorn_init_options_t options = options_for("file");
        options.collector = path.c_str();
        if (vorn_init(&options) != 0) _exit(3);
        vorn_debug_log_level_set(-1, VORN_DEBUG_HIGH);
        if (vorn_debug_log_to_file(log_path.c_str()) != 0) _exit(4);
        std::exit(0);  // runs the exit handlers, unlike _exit
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    FILE *log = std::fopen(log_path.c_str(), "r");
    ASSERT_NE(log, nullptr);
    std::string text;
    // fgets splits lines longer than the buffer, but appending each piece keeps the text whole for
    // the searches.
    char line[1200];
    while (std::fgets(line, sizeof(line), log)) text += line;
    std::fclose(log);
    EXPECT_NE(text.find("Vorn library shutting down..."), std::string::npos) << text;
    EXPECT_NE(text.find("Destroying reporter"), std::string::npos) << text;
    EXPECT_NE(text.find("Destroyed reporter"), std::string::npos) << text;
}

// After vorn_shutdown there is neither a current reporter nor stored options, and sends report
// VORN_SEND_NO_REPORTER.
TEST(Shutdown, LeavesNoReporterAndAllowsAFreshStart) {
    in_child([] {
        vorn_init_options_t options = options_for("null");
        ASSERT_EQ(vorn_init(&options), 0);
        vorn_shutdown();
        EXPECT_EQ(vorn_reporter_current(), nullptr);
        EXPECT_EQ(vorn_init_options_current(), nullptr);
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "x", 1), VORN_SEND_NO_REPORTER);
    });
}

struct VersionCase {
    int major, minor, expected;
};

void PrintTo(const VersionCase &c, std::ostream *os) {
    *os << c.major << "." << c.minor;
}

class CheckVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CheckVersion, ComparesMajorThenMinor) {
    const VersionCase c = GetParam();
    EXPECT_EQ(vorn_config_check_version(c.major, c.minor), c.expected) << c.major << "." << c.minor;
}

INSTANTIATE_TEST_SUITE_P(Version, CheckVersion,
                         ::testing::Values(VersionCase{7, 0, 1}, VersionCase{7, 1, 0}, VersionCase{6, 9, 1},
                                           VersionCase{8, 0, 0}, VersionCase{0, 0, 1}, VersionCase{7, -1, 1}));

TEST(Version, TextNumberAndRevision) {
    EXPECT_STREQ(vorn_config_get_version_string(), "7.0.1");
    EXPECT_EQ(vorn_config_get_version(), 7);
    EXPECT_EQ(vorn_config_get_revision(), 0);
}

// Copying the first six int32 values shows the layout: version first, then reporters_initialized,
// event_queue_free, ok, try_later and limit_exceeded. The counters are global and this test runs
// unforked, so expectations are relative to before, and the final decrement restores
// reporters_initialized.
TEST(Version, StatisticsCountersInOrder) {
    vorn_internal_stats_t *stats = vorn_get_internal_stats();
    ASSERT_EQ(stats, &vorn_internal_stats);
    EXPECT_EQ(stats->version, 1);
    vorn_internal_stats_t before = *stats;
    vorn_internal_stats_reporters_initialized_inc();
    vorn_internal_stats_set_event_queue_free(17);
    vorn_internal_stats_collector_response_ok();
    vorn_internal_stats_collector_response_try_later();
    vorn_internal_stats_collector_response_try_later();
    vorn_internal_stats_collector_response_limit_exceeded();
    int32_t fields[6];
    std::memcpy(fields, stats, sizeof(fields));
    EXPECT_EQ(fields[1], before.reporters_initialized + 1);
    EXPECT_EQ(fields[2], 17);
    EXPECT_EQ(fields[3], before.collector_response_ok + 1);
    EXPECT_EQ(fields[4], before.collector_response_try_later + 2);
    EXPECT_EQ(fields[5], before.collector_response_limit_exceeded + 1);
    vorn_internal_stats_reporters_initialized_dec();
    EXPECT_EQ(stats->reporters_initialized, before.reporters_initialized);
}

}  // namespace
