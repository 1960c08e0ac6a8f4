// Cloud instance id and zone from a loopback metadata endpoint: answers,
// failures, and the open and read time-outs. No test reaches the real
// endpoint: every one points the probes at 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "host/host_id.h"
#include "host/metadata_http_private.h"
#include "host_id_test_support.h"
#include "support/loopback.h"
#include "support/metadata_server.h"

using corvatide::HostProbeOptions;
using corvatide::HostProbes;

namespace {

// Paths the loopback server routes; the probes request these exact paths.
const char kIdPath[] = "/latest/meta-data/instance-id";
const char kZonePath[] = "/latest/meta-data/placement/availability-zone";

HostProbeOptions loopback(uint16_t port, int timeout_ms = 1000) {
    HostProbeOptions o;
    o.metadata_address = "127.0.0.1";
    o.metadata_port = port;
    o.metadata_timeout_ms = timeout_ms;
    return o;
}

// A steady clock is used so that wall-clock changes cannot skew the timing checks.
long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Runs `probe` and checks that it gave `expected` within [at_least, below) ms.
template <typename Probe>
void expectAnswerWithin(Probe probe, const std::string &expected, long long at_least, long long below) {
    // For example, with a 300 ms open time-out the answer must take at least 300 ms and less than
    // 1500 ms.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(expected, probe());
    long long elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, at_least);
    EXPECT_LT(elapsed, below);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// new connect neither succeeds nor fails until the client gives up.
class FullBacklogListener {
  public:
    // The listener is made with backlog 0 and never accepts. Non-blocking connects are started one
    // by one. A connect that completes stays open as a filler, holding its queue slot. The first
    // connect not writable within 200 ms marks the queue full. After 16 tries without a hang,
    // full_ stays false and the test that uses it skips.
    FullBacklogListener() {
        listen_fd_ = loopback_listener(0, port_);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        for (int i = 0; listen_fd_ >= 0 && i < 16 && !full_; ++i) {
            // Non-blocking, so connect returns at once and poll decides whether it completed.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) {
                full_ = true;  // this one hangs: the queue is full
                close(fd);
            } else {
                fillers_.push_back(fd);
            }
        }
    }
    // Fillers are closed before the listener that holds their queue slots.
    ~FullBacklogListener() {
        for (int fd : fillers_) close(fd);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    bool full() const { return full_; }
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

}  // namespace

class CloudMetadata : public host_id_test::WithLog {};

TEST(CloudMetadataDefaults, EndpointIsTheLinkLocalAddress) {
    HostProbeOptions defaults;  // only looked at: nothing here connects
    EXPECT_EQ("169.254.169.254", defaults.metadata_address);
    EXPECT_EQ(80, defaults.metadata_port);
    EXPECT_EQ(1000, defaults.metadata_timeout_ms);
}

// The id body has no newline; the zone body's two lines are joined without a separator into
// "us-east-1a". The repeated calls are cached, so each path is requested only once.
TEST_F(CloudMetadata, ReadsIdAndZoneOnceAndJoinsTheirLines) {
    MetadataServer server(
        {{kIdPath, {200, "i-0123456789abcdef0", false}}, {kZonePath, {200, "us-east-\n1a\n", false}}});
    ASSERT_TRUE(server.ok());
    HostProbes probes(loopback(server.port()));
    EXPECT_EQ("i-0123456789abcdef0", probes.getAWSInstanceId());
    EXPECT_EQ("us-east-1a", probes.getAWSInstanceZone());
    EXPECT_EQ("i-0123456789abcdef0", probes.getAWSInstanceId());
    EXPECT_EQ("us-east-1a", probes.getAWSInstanceZone());
    EXPECT_EQ((std::vector<std::string>{kIdPath, kZonePath}), server.paths());
    EXPECT_EQ(1, logged("Retrieved instance-id"));
    EXPECT_EQ(1, logged("Append to id: i-0123456789abcdef0"));
    EXPECT_EQ(1, logged("Retrieved availability-zone"));
    EXPECT_EQ(1, logged("Append to zone: us-east-"));
    EXPECT_EQ(1, logged("Append to zone: 1a"));
}

// A redirect counts as an error as well. The third call is cached, so each loop makes two
// connections. Across the three statuses, each failure is logged three times.
TEST_F(CloudMetadata, AnErrorStatusGivesAnEmptyValueThatIsKept) {
    for (int status : {404, 500, 301}) {
        MetadataServer server(
            {{kIdPath, {status, "<html>no</html>\n", false}}, {kZonePath, {status, "<html>no</html>\n", false}}});
        HostProbes probes(loopback(server.port()));
        EXPECT_EQ("", probes.getAWSInstanceId()) << status;
        EXPECT_EQ("", probes.getAWSInstanceZone()) << status;
        EXPECT_EQ("", probes.getAWSInstanceId()) << status;
        EXPECT_EQ(2, server.connections()) << status;
    }
    EXPECT_EQ(3, logged("Could not retrieve instance-id"));
    EXPECT_EQ(3, logged("Could not retrieve availability-zone"));
}

TEST_F(CloudMetadata, ARefusedConnectionFailsAtOnce) {
    uint16_t port = 0;
    // The port was bound and then freed, so a connect to it is refused. The answer must come well
    // inside the 3000 ms time-out.
    int fd = loopback_listener(1, port);
    ASSERT_GE(fd, 0);
    close(fd);  // nothing listens there now
    HostProbes probes(loopback(port, 3000));
    expectAnswerWithin([&] { return probes.getAWSInstanceId(); }, "", 0, 1000);
    EXPECT_EQ(1, logged("Could not retrieve instance-id"));
}

// The silent server accepts but never replies. The first call waits out the 300 ms time-out; the
// second returns the cached empty value with no new connection.
TEST_F(CloudMetadata, AnEndpointThatNeverAnswersCostsTheOpenTimeOutOnce) {
    MetadataServer server({}, /*silent=*/true);
    ASSERT_TRUE(server.ok());
    HostProbes probes(loopback(server.port(), 300));
    auto id = [&] { return probes.getAWSInstanceId(); };
    expectAnswerWithin(id, "", 300, 1500);
    expectAnswerWithin(id, "", 0, 50);  // cached
    EXPECT_EQ(1, server.connections());
    EXPECT_EQ(1, logged("Could not retrieve instance-id"));
}

TEST_F(CloudMetadata, AConnectThatHangsEndsAtTheOpenTimeOut) {
    FullBacklogListener listener;
    if (!listener.full()) GTEST_SKIP() << "this kernel accepted every connection; cannot make a connect hang";
    HostProbes probes(loopback(listener.port(), 400));
    // The connect never completes, so only the 400 ms open time-out ends the call.
    expectAnswerWithin([&] { return probes.getAWSInstanceZone(); }, "", 400, 1500);
    EXPECT_EQ(1, logged("Could not retrieve availability-zone"));
}

TEST_F(CloudMetadata, ABodyThatStopsComing) {
    // The reply arrives, then the connection stays open: the body ends at the
    // first read that waits longer than the read time-out.
    MetadataServer server({{kIdPath, {200, "i-abc\ndef", true}}});
    ASSERT_TRUE(server.ok());
    HostProbes probes(loopback(server.port(), 3000));
    // The lines "i-abc" and "def" are joined. The elapsed time follows the read time-out, not the
    // 3000 ms open time-out.
    expectAnswerWithin([&] { return probes.getAWSInstanceId(); }, "i-abcdef", corvatide::kMetadataReadTimeoutMs,
                       corvatide::kMetadataReadTimeoutMs + 1000);
}

TEST(MetadataHttpGet, BodiesAreCutAtTheirLimit) {
    // A body three times the limit must come back as a single line exactly kMaxMetadataBody
    // characters long.
    std::string huge(3 * corvatide::kMaxMetadataBody, 'a');
    MetadataServer server({{"/big", {200, huge, false}}});
    ASSERT_TRUE(server.ok());
    auto got = corvatide::httpGetLines("127.0.0.1", server.port(), "/big", 1000, 500);
    ASSERT_TRUE(got.opened);
    ASSERT_EQ(1u, got.lines.size());
    EXPECT_EQ(corvatide::kMaxMetadataBody, got.lines[0].size());
}

TEST(MetadataHttpGet, OnlyNumericAddressesAreUsed) {
    // A name would need a resolver without a time-out: refused before any traffic.
    auto got = corvatide::httpGetLines("localhost", 80, "/", 100, 100);
    EXPECT_FALSE(got.opened);
}
