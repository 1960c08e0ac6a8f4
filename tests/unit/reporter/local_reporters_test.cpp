/*
 * Tests the three local reporters (file, UDP and null) through the public init and send calls: how
 * the file path is derived, appending versus one file per message, UDP datagrams and address
 * parsing, the sampling settings record each reporter installs, and how reporters behave across
 * fork. Almost every test runs its body through in_child, and the fork tests nest run_in_child
 * inside that. Sent events are read back with dump_lines and checked by expect_chain, which needs
 * each event's Edge to be the op id of the one before it. Internals are inspected through
 * vorn_reporter_get_context and the private state structs.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dump_reader.h"
#include "lifecycle/lifecycle_fixture.h"
#include "reporter/local_reporter_private.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vorn/event.h"
#include "vorn/init.h"
#include "vorn/local_reporters.h"
#include "vorn/settings.h"

namespace {

// Expected file names get this text appended, so it must be taken in the same process that called
// vorn_init.
std::string pid_text() {
    return std::to_string(getpid());
}

// True for any kind of entry that stat can reach, not only regular files.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each call gives a new random trace, so the edge chains checked in different tests never share op
// ids.
vorn_metadata_t new_trace() {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    md.flags = VORN_METADATA_FLAG_SAMPLED;
    return md;
}

// Characters 42 to 57 of the metadata string, leaving its last two; expect_chain cuts the X-Trace
// value at the same offsets, so the two must change together.
std::string op_hex(const vorn_metadata_t &md) {
    char text[VORN_MAX_METADATA_STR_LEN];
    vorn_metadata_tostr(&md, text, sizeof(text));
    return std::string(text).substr(42, 16);
}

// Sends `count` events the way instrumentation does: each starts from the
// sender's metadata (with an edge to it) and sending advances that metadata.
void send_events(vorn_metadata_t &md, int count, const char *label, int expected_rc_sign = 1) {
    // create_event derives each event from md and send advances md, so event i+1 gets event i's op
    // id as its Edge; that is the chain expect_chain checks.
    for (int i = 0; i < count; ++i) {
        vorn_event_t evt;
        ASSERT_EQ(vorn_metadata_create_event(&md, &evt), 0);
        vorn_event_add_info(&evt, "Label", label);
        vorn_event_add_info_int64(&evt, "Seq", i);
        int rc = vorn_event_send(VORN_CHANNEL_EVENT, &evt, &md);
        // A positive sign expects a delivered event (rc above 0); any other value expects a failed
        // send (rc below 0).
        if (expected_rc_sign > 0)
            EXPECT_GT(rc, 0);
        else
            EXPECT_LT(rc, 0);
        vorn_event_destroy(&evt);
    }
}

// The dumped keys must come in exactly this order; one missing, extra or reordered key fails the
// event.
const std::vector<std::string> kEventKeys = {"_V", "X-Trace", "Edge", "Label", "Seq", "TID", "Timestamp_u", "Hostname"};

// Checks the printed events: key order, labels, and the X-Trace chain in
// which each event's edge is the previous event's op id.
void expect_chain(const std::vector<std::string> &lines, const std::string &first_edge,
                  const std::vector<std::string> &labels) {
    // Checked first so that labels[i] below is always in range.
    ASSERT_EQ(lines.size(), labels.size());
    std::string edge = first_edge;
    for (size_t i = 0; i < lines.size(); ++i) {
        JsonObject event = json_object(lines[i]);
        EXPECT_EQ(keys_of(event), kEventKeys) << lines[i];
        EXPECT_EQ(value_of(event, "_V"), "1");
        EXPECT_EQ(value_of(event, "Label"), labels[i]);
        EXPECT_EQ(value_of(event, "Edge"), edge) << "event " << i;
        EXPECT_EQ(value_of(event, "Hostname"), vorn_hostname);
        std::string xtrace = value_of(event, "X-Trace");
        ASSERT_EQ(xtrace.size(), 60u) << lines[i];
        // The next event's expected Edge is this event's op id, taken at the offsets op_hex uses.
        edge = xtrace.substr(42, 16);
    }
}

// Casts the installed reporter's context; callers use it only after initialising the "file"
// reporter.
file_reporter_state *file_state() {
    return static_cast<file_reporter_state *>(vorn_reporter_get_context(nullptr));
}

TEST(FileReporter, AppendsEveryEventToOneFile) {
    in_child([] {
        TempDir dir;
        std::string path = dir.file("trace.bson");
        vorn_init_options_t options = options_for("file", path.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        vorn_metadata_t md = new_trace();
        std::string first_edge = op_hex(md);
        send_events(md, 3, "file");
        expect_chain(dump_lines(path), first_edge, {"file", "file", "file"});
        // After three sends md has advanced to the third event, so its op id names the last line.
        EXPECT_EQ(value_of(json_object(dump_lines(path).back()), "X-Trace").substr(42, 16), op_hex(md))
            << "the sender's metadata names the last event";
    });
}

// A collector beginning with '/' is placed inside the test's temporary directory; expected may
// hold "<dir>" and "<pid>", filled in once the directory and process are known.
struct PathCase {
    const char *collector;  // "/..." is put in a fresh directory; nullptr: no option
    const char *expected;   // "<pid>" marks where the process id goes
};

void PrintTo(const PathCase &c, std::ostream *os) {
    *os << (c.collector ? c.collector : "(none)");
}

class FilePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(FilePath, AppendsTheProcessIdUnlessTheFileNameHasADot) {
    const PathCase c = GetParam();
    in_child([&c] {
        TempDir temp;
        std::string dir = temp.path();
        // For example "/out.bson" becomes "<tmpdir>/out.bson", while "plain" and "c.d\\trace" are
        // used unchanged.
        std::string collector = c.collector ? (c.collector[0] == '/' ? dir : "") + c.collector : "";
        vorn_init_options_t options = options_for("file", c.collector ? collector.c_str() : nullptr);
        options.reporter_file_single = 1;  // opens nothing: the default path is not created
        ASSERT_EQ(vorn_init(&options), 0);
        std::string expected = c.expected;
        // Both marks are five characters long, which is why replace uses a length of 5; only the
        // first occurrence of each mark is replaced.
        for (auto [mark, value] : {std::make_pair("<dir>", dir), std::make_pair("<pid>", pid_text())}) {
            size_t at = expected.find(mark);
            if (at != std::string::npos) expected.replace(at, 5, value);
        }
        EXPECT_EQ(std::string(file_state()->path), expected);
    });
}

// The pid is appended unless the last name component contains a dot: "data.d/out" still gets it
// because the dot sits in a directory, and with no collector the default is /tmp/corvatide
// followed by the pid.
INSTANTIATE_TEST_SUITE_P(FileReporter, FilePath,
                         ::testing::Values(PathCase{nullptr, "/tmp/corvatide<pid>"},
                                           PathCase{"/out.bson", "<dir>/out.bson"},
                                           PathCase{"/data.d/out", "<dir>/data.d/out<pid>"},
                                           PathCase{"/trace", "<dir>/trace<pid>"},
                                           // Without a '/', the name starts after the last backslash.
                                           PathCase{"c.d\\trace", "c.d\\trace<pid>"}, PathCase{"plain", "plain<pid>"},
                                           PathCase{"plain.bson", "plain.bson"}));

TEST(FileReporter, OverlongPathIsCut) {
    in_child([] {
        std::string collector = "/tmp/" + std::string(2000, 'x');
        vorn_init_options_t options = options_for("file", collector.c_str());
        options.reporter_file_single = 1;
        ASSERT_EQ(vorn_init(&options), 0);
        // "/tmp/" plus 2000 'x' is 2005 characters; the stored path keeps only the first 1023.
        // With reporter_file_single set nothing is opened, so the cut path is never created.
        EXPECT_EQ(std::string(file_state()->path), collector.substr(0, 1023));
    });
}

TEST(FileReporter, PathWithDotInADirectoryGetsThePidEndToEnd) {
    in_child([] {
        TempDir temp;
        std::string dir = temp.file("data.d");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string collector = dir + "/out";
        vorn_init_options_t options = options_for("file", collector.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        vorn_metadata_t md = new_trace();
        std::string first_edge = op_hex(md);
        send_events(md, 1, "dotted");
        // The dot in "data.d" must not stop the pid suffix: the bare path stays absent and the
        // events land in collector plus pid.
        EXPECT_FALSE(exists(collector));
        expect_chain(dump_lines(collector + pid_text()), first_edge, {"dotted"});
    });
}

TEST(FileReporter, OneFilePerMessage) {
    in_child([] {
        TempDir temp;
        std::string dir = temp.path();
        std::string collector = dir + "/event.bson";
        vorn_init_options_t options = options_for("file", collector.c_str());
        options.reporter_file_single = 1;
        ASSERT_EQ(vorn_init(&options), 0);
        // In single mode a file is made only when a message is sent.
        EXPECT_FALSE(exists(collector)) << "nothing is opened at initialisation";
        vorn_metadata_t md = new_trace();
        std::string first_edge = op_hex(md);
        send_events(md, 3, "single");

        int files = 0;
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        // 11 is the length of "event.bson-", the prefix every per-message file name starts with;
        // three sends must give three files.
        while (struct dirent *entry = readdir(d))
            if (std::strncmp(entry->d_name, "event.bson-", 11) == 0) ++files;
        closedir(d);
        EXPECT_EQ(files, 3);
        // Passes only if the directory's files are read back in the order the events were sent.
        expect_chain(dump_lines(dir), first_edge, {"single", "single", "single"});
    });
}

TEST(FileReporter, OneFilePerMessageInAMissingDirectoryFailsEachSend) {
    in_child([] {
        vorn_init_options_t options = options_for("file", "/nonexistent-corvatide-dir/sub/out.bson");
        options.reporter_file_single = 1;
        ASSERT_EQ(vorn_init(&options), 0) << "nothing is opened at initialisation";
        // Initialisation succeeded because single mode opens nothing; each send then fails with -1
        // as its file cannot be created.
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "abc", 3), -1);
        vorn_metadata_t md = new_trace();
        // Passing -1 makes send_events expect every send to fail.
        send_events(md, 2, "lost", -1);
    });
}

TEST(FileReporter, UnopenableFileFailsInitialisation) {
    in_child([] {
        LogCapture log;
        vorn_init_options_t options = options_for("file", "/nonexistent-corvatide-dir/out.bson");
        EXPECT_EQ(vorn_init(&options), VORN_FILE_OPEN_FAILED);
        EXPECT_TRUE(log.contains("Failed to open log file '/nonexistent-corvatide-dir/out.bson' - ignored (rc=-1)"))
            << log.all();
        // A failed initialisation leaves no reporter installed, so later sends report that rather
        // than a write error.
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "abc", 3), VORN_SEND_NO_REPORTER);
    });
}

TEST(LocalReporters, MissingRecordIsRefused) {
    vorn_init_options_t options = options_for("file");
    // A null record is refused by both init calls, and udp_init refuses it with -1.
    EXPECT_EQ(vorn_reporter_init_file(nullptr, &options), VORN_LOCAL_NO_RECORD);
    EXPECT_EQ(vorn_reporter_init_udp(nullptr, &options), VORN_LOCAL_NO_RECORD);
    EXPECT_EQ(vorn_reporter_udp_init(nullptr), -1);
}

// A datagram socket bound to a free loopback port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~Listener() { close(fd); }
    std::string collector() const { return "127.0.0.1:" + std::to_string(port); }
    // One datagram, or an empty string after the time-out.
    std::string receive() const {
        // 70000 bytes is more than any IPv4 UDP payload can be, so no datagram is cut by recv; a
        // time-out gives n of -1 and an empty result.
        std::string buffer(70000, '\0');
        ssize_t n = recv(fd, &buffer[0], buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
};

// Writes datagrams one after the other into a file corvatide-dump reads.
std::string save(const TempDir &dir, const std::vector<std::string> &datagrams) {
    std::string path = dir.file("datagrams.bson");
    FILE *f = std::fopen(path.c_str(), "wb");
    for (const std::string &d : datagrams) std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
    return path;
}

TEST(UdpReporter, SendsEachEventAsOneDatagram) {
    in_child([] {
        Listener listener;
        std::string collector = listener.collector();
        vorn_init_options_t options = options_for("udp", collector.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        vorn_metadata_t md = new_trace();
        std::string first_edge = op_hex(md);
        send_events(md, 3, "udp");
        std::vector<std::string> datagrams;
        for (int i = 0; i < 3; ++i) datagrams.push_back(listener.receive());
        TempDir dir;
        expect_chain(dump_lines(save(dir, datagrams)), first_edge, {"udp", "udp", "udp"});
    });
}

TEST(UdpReporter, LongMessageIsCutToTheLargestDatagram) {
    in_child([] {
        Listener listener;
        std::string collector = listener.collector();
        vorn_init_options_t options = options_for("udp", collector.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        std::string message(70000, 'm');
        // A 70000-byte message is sent cut to VORN_UDP_MAX_DATAGRAM bytes, and the return value is
        // that cut length rather than the full size.
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, message.data(), message.size()), VORN_UDP_MAX_DATAGRAM);
        EXPECT_EQ(listener.receive().size(), static_cast<size_t>(VORN_UDP_MAX_DATAGRAM));
    });
}

TEST(UdpReporter, NoListenerStillReportsTheFullLength) {
    in_child([] {
        std::string collector;
        {
            // The listener is closed at the end of this block, leaving a port with nothing bound
            // to it.
            Listener gone;
            collector = gone.collector();
        }
        vorn_init_options_t options = options_for("udp", collector.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        // The refusal arrives with a later send, after the first one's ICMP.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(_udp_send(vorn_reporter_get_context(nullptr), 0, "hello", 5), 5) << "send " << i;
            // The 20 ms pause gives the ICMP reply to one send time to arrive before the next
            // send, which is the send that meets the refusal; every send must still return 5.
            usleep(20000);
        }
        // The public send with a null reporter argument must also report the full length.
        EXPECT_EQ(vorn_reporter_udp_send(nullptr, "hello", 5), 5);
    });
}

TEST(UdpReporterDeathTest, MissingStateOrDataStopsTheProcess) {
    // The fd of -1 in this state is never used: the second call dies on the data check, and the
    // first passes no state at all.
    udp_reporter_state state{-1, 0};
    EXPECT_DEATH(_udp_send(nullptr, 0, "x", 1), "Assertion `desc' failed");
    EXPECT_DEATH(_udp_send(&state, 0, nullptr, 1), "Assertion `data' failed");
}

// Formats the connected peer as "host:port" so a case can compare it with one string; an
// unconnected socket gives "not connected".
std::string peer_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return "not connected";
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

struct AddressCase {
    const char *collector;
    const char *peer;
};

void PrintTo(const AddressCase &c, std::ostream *os) {
    *os << (c.collector ? c.collector : "(none)");
}

class UdpAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UdpAddress, TakesHostAndPortFromTheCollectorOption) {
    const AddressCase c = GetParam();
    in_child([&c] {
        vorn_init_options_t options = options_for("udp", c.collector);
        ASSERT_EQ(vorn_init(&options), 0);
        auto *state = static_cast<udp_reporter_state *>(vorn_reporter_get_context(nullptr));
        EXPECT_EQ(peer_of(state->fd), c.peer);
        if (c.collector) {
            // The reporter parses the collector option without rewriting the stored string.
            EXPECT_STREQ(vorn_init_options_current()->collector, c.collector) << "left unaltered";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(UdpReporter, UdpAddress,
                         ::testing::Values(AddressCase{"127.0.0.1:9123", "127.0.0.1:9123"},
                                           AddressCase{"127.0.0.3::9124", "127.0.0.3:9124"},
                                           AddressCase{"127.0.0.2", "127.0.0.1:7831"},
                                           AddressCase{"", "127.0.0.1:7831"}, AddressCase{nullptr, "127.0.0.1:7831"}));

TEST(UdpReporter, UnresolvablePortFailsInitialisation) {
    in_child([] {
        LogCapture log;
        vorn_init_options_t options = options_for("udp", "127.0.0.1:no-such-service-corvatide");
        // The port part is looked up as a service name; a name that does not resolve fails
        // initialisation and leaves no reporter, as the final send shows.
        EXPECT_EQ(vorn_init(&options), VORN_UDP_RESOLVE_FAILED);
        EXPECT_TRUE(
            log.contains("UDP reporter initialization failed - No UDP support for 127.0.0.1:no-such-service-corvatide"))
            << log.all();
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "x", 1), VORN_SEND_NO_REPORTER);
    });
}

// A child that starts without the settings this test process may hold from
// earlier tests (the collector reporter's suites store the collector's
// settings in it): what these tests read back is what their own reporter
// installed, whichever tests ran before in the same process.
void in_child_with_fresh_settings(const std::function<void()> &body) {
    in_child([&body] {
        // Clears the stored settings address before the body runs, so vorn_settings_get only finds
        // the record the body's own reporter installs.
        _vorn_settings_set_shmaddr(nullptr);
        body();
    });
}

TEST(NullReporter, AcceptsEverythingAndSamplesNothing) {
    in_child_with_fresh_settings([] {
        vorn_init_options_t options = options_for("null");
        ASSERT_EQ(vorn_init(&options), 0);
        std::string message(1000, 'n');
        // The null reporter returns the full length it was given, here 1000.
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_PROFILING, message.data(), message.size()), 1000);
        vorn_metadata_t md = new_trace();
        send_events(md, 2, "null");

        vorn_settings_t *record = vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr);
        ASSERT_NE(record, nullptr);
        // A value of 0 with the override flag; the ttl of 99999999 and the timestamp of 0 match
        // what the other local reporters install.
        EXPECT_EQ(record->value, 0u);
        EXPECT_EQ(record->flags, VORN_SETTINGS_FLAG_OVERRIDE);
        EXPECT_EQ(record->ttl, 99999999u);
        EXPECT_EQ(record->timestamp, 0u);
        for (int i = 0; i < VORN_SETTINGS_BUCKETS; ++i) {
            EXPECT_EQ(record->bucket_capacity[i], 0.0);
            EXPECT_EQ(record->bucket_rate[i], 0.0);
        }
        EXPECT_STREQ(record->signature_key, "");
    });
}

TEST(LocalReporters, KeepNoSpans) {
    for (const char *name : {"file", "udp", "null"}) {
        SCOPED_TRACE(name);
        in_child([name] {
            // Checked before vorn_init as well, so a result of 0 does not depend on which reporter
            // is installed.
            EXPECT_EQ(vorn_reporter_keeps_spans(), 0);  // no reporter yet
            vorn_init_options_t options = options_for(name);
            options.reporter_file_single = 1;  // the file reporter opens nothing
            ASSERT_EQ(vorn_init(&options), 0);
            EXPECT_EQ(vorn_reporter_keeps_spans(), 0);
        });
    }
}

// A capacity or rate of -1 leaves the option at its default. A null key_variable unsets the
// environment variable; an empty one sets it to the empty string.
struct SettingsCase {
    const char *reporter;
    int capacity, rate;        // options; -1: default
    const char *key_variable;  // CORVATIDE_LOCAL_SIGNATURE_KEY; nullptr: unset
    double expected_capacity, expected_rate;
    std::string expected_key;
};

void PrintTo(const SettingsCase &c, std::ostream *os) {
    *os << c.reporter << " capacity " << c.capacity << " rate " << c.rate << " key "
        << (c.key_variable ? std::string(c.key_variable).substr(0, 20) : "(unset)");
}

class LocalSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(LocalSettings, SampleEveryRequestWithTheConfiguredBucketsAndKey) {
    const SettingsCase c = GetParam();
    in_child_with_fresh_settings([&c] {
        if (c.key_variable)
            setenv(VORN_LOCAL_SIGNATURE_KEY_ENV, c.key_variable, 1);
        else
            unsetenv(VORN_LOCAL_SIGNATURE_KEY_ENV);
        TempDir dir;
        std::string path = dir.file("out.bson");
        vorn_init_options_t options =
            options_for(c.reporter, std::string(c.reporter) == "file" ? path.c_str() : nullptr);
        options.token_bucket_capacity = c.capacity;
        options.token_bucket_rate = c.rate;
        ASSERT_EQ(vorn_init(&options), 0);

        vorn_settings_t *record = vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->layer, "");
        // The same value, flags and ttl are expected whatever the buckets and key, for the file
        // and the UDP reporter alike.
        EXPECT_EQ(record->value, 1000000u);
        EXPECT_EQ(record->flags, VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS);
        EXPECT_EQ(record->ttl, 99999999u);
        EXPECT_EQ(record->timestamp, 0u);
        for (int i = 0; i < VORN_SETTINGS_BUCKETS; ++i) {
            EXPECT_EQ(record->bucket_capacity[i], c.expected_capacity);
            EXPECT_EQ(record->bucket_rate[i], c.expected_rate);
        }
        EXPECT_EQ(std::string(record->signature_key), c.expected_key);
    });
}

// The defaults give 1000 for both buckets, while explicit zeros are kept as 0. An unset variable
// gives a fixed built-in key, but a set and empty one gives an empty key. A key longer than 255
// characters is cut to its first 255.
INSTANTIATE_TEST_SUITE_P(
    LocalReporters, LocalSettings,
    ::testing::Values(
        SettingsCase{"file", -1, -1, nullptr, 1000.0, 1000.0, "qL7vT2mX9pR4wK8sN3dZ"},
        SettingsCase{"udp", 5, 1, nullptr, 5.0, 1.0, "qL7vT2mX9pR4wK8sN3dZ"},
        SettingsCase{"file", 0, 0, "site-specific-key", 0.0, 0.0, "site-specific-key"},
        SettingsCase{"udp", -1, -1, "", 1000.0, 1000.0, ""},
        SettingsCase{"file", -1, -1,
                     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
                     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
                     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
                     1000.0, 1000.0, std::string(255, 'k')}));

// The parent writes out<pid>. The child's first send re-initialises the reporter and writes to a
// file named with the child's own pid, never to the parent's file.
TEST(Fork, ParentAndChildEachWriteTheirOwnFile) {
    in_child([] {
        TempDir temp;
        std::string dir = temp.path();
        std::string collector = dir + "/out";
        vorn_init_options_t options = options_for("file", collector.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        vorn_metadata_t md = new_trace();
        std::string first_edge = op_hex(md);
        send_events(md, 1, "parent");
        std::string edge_at_fork = op_hex(md);

        pid_t child_pid = 0;
        int status = run_in_child([&] {
            // Copying md makes the child's event start from edge_at_fork. The parent's md is not
            // advanced by the child, so the parent's next event also has edge_at_fork as its Edge.
            vorn_metadata_t child_md = md;  // the request context carries over
            vorn_event_t evt;
            if (vorn_metadata_create_event(&child_md, &evt) != 0) return 2;
            vorn_event_add_info(&evt, "Label", "child");
            vorn_event_add_info_int64(&evt, "Seq", 0);
            int rc = vorn_event_send(VORN_CHANNEL_EVENT, &evt, &child_md);  // re-initialises first
            vorn_event_destroy(&evt);
            return rc > 0 ? 0 : 3;
        });
        ASSERT_EQ(status, 0);
        send_events(md, 1, "parent");

        std::vector<std::string> mine = dump_lines(collector + pid_text());
        ASSERT_EQ(mine.size(), 2u);
        expect_chain({mine[0]}, first_edge, {"parent"});
        expect_chain({mine[1]}, edge_at_fork, {"parent"});

        int others = 0;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *entry = readdir(d)) {
            std::string name = entry->d_name;
            // Any file starting with "out" other than the parent's own must be the child's; the
            // digits after the three characters of "out" are the child's pid.
            if (name.rfind("out", 0) == 0 && name != "out" + pid_text()) {
                ++others;
                child_pid = std::atoi(name.c_str() + 3);
                expect_chain(dump_lines(dir + "/" + name), edge_at_fork, {"child"});
            }
        }
        closedir(d);
        EXPECT_EQ(others, 1) << "the child wrote to a file of its own";
        EXPECT_NE(child_pid, getpid());
    });
}

TEST(Fork, UdpReporterIsRecreatedForTheSameAddress) {
    in_child([] {
        Listener listener;
        std::string collector = listener.collector();
        vorn_init_options_t options = options_for("udp", collector.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        int status = run_in_child([] {
            // The receive checks below show that the child's datagram reaches the same listener,
            // and that the parent's socket still sends afterwards.
            vorn_reporter_t *reporter = vorn_reporter_get();  // destroys the inherited one, builds a new one
            if (!reporter) return 2;
            return vorn_raw_send(VORN_CHANNEL_EVENT, "from-child", 10) == 10 ? 0 : 3;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(listener.receive(), "from-child");
        EXPECT_EQ(vorn_raw_send(VORN_CHANNEL_EVENT, "from-parent", 11), 11) << "the parent's socket still works";
        EXPECT_EQ(listener.receive(), "from-parent");
    });
}

}  // namespace
