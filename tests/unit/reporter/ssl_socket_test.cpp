// The TLS transport to the collector: which servers are accepted, the trust
// source, the set-up results and closing.
#define VORN_LOG_UNIT "ssl_socket_test"
#include "vorn/debug.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <thrift/TOutput.h>
#include <thrift/transport/TTransportException.h>

#include "support/local_collector.h"
#include "support/loopback.h"

using apache::thrift::transport::AccessManager;
using apache::thrift::transport::TTransportException;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVATIDE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CORVATIDE_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The collector's threads log too: the lines sit behind a lock.
struct LogCapture {
    LogCapture() { vorn_debug_log_add(capture, this, VORN_DEBUG_HIGH); }
    ~LogCapture() { vorn_debug_log_remove(capture, this); }
    static void capture(void *self, int, int, const char *, int, const char *msg) {
        LogCapture *log = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> hold(log->mutex);
        log->lines.push_back(msg);
    }
    int count(const std::string &text) const {
        std::lock_guard<std::mutex> hold(mutex);
        int n = 0;
        for (const auto &l : lines) n += l == text;
        return n;
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SslSocket : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        saved_level_ = vorn_maximum_log_level;
        vorn_maximum_log_level = VORN_DEBUG_HIGH;
    }
    void TearDown() override { vorn_maximum_log_level = saved_level_; }

    // Opening shakes hands, so a refused server fails there; an accepted one
    // answers a ping.
    static void connect_and_ping(const std::string &host, int port, const std::string &trusted) {
        Client c = connect_client(host, port, trusted);
        EXPECT_TRUE(c.socket->isOpen());
        wire::ResultMessage r;
        c.client->ping(r, "key");
        EXPECT_EQ(wire::ResultCode::OK, r.result);
    }

  private:
    int saved_level_ = VORN_DEBUG_INFO;
};

TEST_F(SslSocket, AcceptsOnlyServersWhoseCertificateNamesTheHost) {
    const struct {
        const char *server_cert;
        const char *host;
        bool accepted;
        const char *why;
    } cases[] = {
        {"localhost", "localhost", true, "SAN DNS names the host"},
        {"localhost", "127.0.0.1", true, "SAN IP names the address"},
        {"localhost-cn-only", "localhost", true, "no SAN: the common name decides"},
        {"localhost-cn-only", "127.0.0.1", false, "an address needs an IP entry"},
        {"address-cn-only", "127.0.0.1", false, "an address in the common name is not enough"},
        {"other", "localhost", false, "trusted CA, another host name"},
        {"other", "127.0.0.1", false, "trusted CA, another host name, by address"},
        {"other-san-localhost-cn", "localhost", false, "a SAN exists: the common name does not count"},
        {"unknown-localhost", "localhost", false, "right name, unknown CA"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.server_cert) + " as " + tc.host + ": " + tc.why);
        LocalCollector collector(tc.server_cert);
        ASSERT_TRUE(collector.running());
        if (tc.accepted) {
            EXPECT_NO_THROW(connect_and_ping(tc.host, collector.port(), key_path("test-ca.pem")));
        } else {
            EXPECT_THROW(connect_client(tc.host, collector.port()), TTransportException);
        }
        // Nothing reached the service from a refused client.
        EXPECT_EQ(tc.accepted ? 1u : 0u, read_lines(collector.out("calls.jsonl")).size());
    }
}

// What another local user can plant or change must not become the trust
// source: such a file gives one warning naming it and the rule, and the
// system store is used. A safe file that holds no certificate still fails.
TEST_F(SslSocket, TrustSourceIsASafeFileOrElseTheSystemStore) {
    TempDir dir;
    const std::string ca = read_file(key_path("test-ca.pem"));
    write_file(dir.file("empty.pem"), "");
    write_file(dir.file("unparsable.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    write_file(dir.file("group-writable.pem"), ca);
    chmod(dir.file("group-writable.pem").c_str(), 0664);
    ASSERT_EQ(0, mkfifo(dir.file("fifo.pem").c_str(), 0600));
    ASSERT_EQ(0, mkdir(dir.file("open-dir").c_str(), 0700));
    chmod(dir.file("open-dir").c_str(), 0777);  // not sticky, whatever the umask
    write_file(dir.file("open-dir/ca.pem"), ca);
    ASSERT_EQ(0, mkdir(dir.file("sticky-dir").c_str(), 0700));
    chmod(dir.file("sticky-dir").c_str(), 01777);
    write_file(dir.file("sticky-dir/ca.pem"), ca);
    write_file(dir.file("large.pem"), ca + std::string(kVornTrustedFileMaxSize, '\n'));
    // Another user's file and link: only root can make them here.
    const bool root = geteuid() == 0;
    write_file(dir.file("nobody.pem"), ca);
    ASSERT_EQ(0, symlink(key_path("test-ca.pem").c_str(), dir.file("nobodys-link.pem").c_str()));
    if (root) {
        ASSERT_EQ(0, chown(dir.file("nobody.pem").c_str(), 65534, 65534));
        ASSERT_EQ(0, lchown(dir.file("nobodys-link.pem").c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, symlink(key_path("test-ca.pem").c_str(), dir.file("own-link.pem").c_str()));

    const struct {
        std::string path;
        int result;
        VornTrustSource source;
        const char *warning;  // part of the warning, nullptr: none
    } cases[] = {
        {key_path("test-ca.pem"), VORN_SSL_SETUP_OK, VornTrustSource::TrustedFile, nullptr},
        {dir.file("own-link.pem"), VORN_SSL_SETUP_OK, VornTrustSource::TrustedFile, nullptr},
        {dir.file("sticky-dir/ca.pem"), VORN_SSL_SETUP_OK, VornTrustSource::TrustedFile, nullptr},
        {key_path("no-certificate.pem"), VORN_SSL_SETUP_TRUSTED_FILE_FAILED, VornTrustSource::None, nullptr},
        {dir.file("empty.pem"), VORN_SSL_SETUP_TRUSTED_FILE_FAILED, VornTrustSource::None, nullptr},
        {dir.file("unparsable.pem"), VORN_SSL_SETUP_TRUSTED_FILE_FAILED, VornTrustSource::None, nullptr},
        {dir.file("missing.pem"), VORN_SSL_SETUP_OK, VornTrustSource::SystemStore, nullptr},
        {"", VORN_SSL_SETUP_OK, VornTrustSource::SystemStore, nullptr},
        {dir.path(), VORN_SSL_SETUP_OK, VornTrustSource::SystemStore, "is a directory, not a regular file"},
        {dir.file("fifo.pem"), VORN_SSL_SETUP_OK, VornTrustSource::SystemStore, "is a FIFO, not a regular file"},
        {dir.file("group-writable.pem"), VORN_SSL_SETUP_OK, VornTrustSource::SystemStore,
         "is writable by group or others (mode 0664)"},
        {dir.file("open-dir/ca.pem"), VORN_SSL_SETUP_OK, VornTrustSource::SystemStore,
         "is writable by group or others (mode 0777) and not sticky"},
        {dir.file("large.pem"), VORN_SSL_SETUP_OK, VornTrustSource::SystemStore, "more than the 4194304 allowed"},
        {dir.file("nobody.pem"), VORN_SSL_SETUP_OK, root ? VornTrustSource::SystemStore : VornTrustSource::TrustedFile,
         root ? "is owned by uid 65534, not by root or uid 0" : nullptr},
        {dir.file("nobodys-link.pem"), VORN_SSL_SETUP_OK,
         root ? VornTrustSource::SystemStore : VornTrustSource::TrustedFile, root ? "symbolic link '" : nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE("trusted path '" + tc.path + "'");
        LogCapture log;
        std::shared_ptr<VornSSLSocketFactory> factory;
        VornTrustSource source = VornTrustSource::TrustedFile;
        EXPECT_EQ(tc.result, vorn_ssl_factory_setup(tc.path, factory, &source));
        EXPECT_EQ(tc.source, source);
        EXPECT_EQ(tc.result == VORN_SSL_SETUP_OK, factory != nullptr);
        if (tc.result == VORN_SSL_SETUP_TRUSTED_FILE_FAILED) {
            ASSERT_FALSE(log.lines.empty());
            EXPECT_NE(std::string::npos, log.lines.back().find("'" + tc.path + "'")) << log.lines.back();
        }
        std::string warnings;
        for (const auto &line : log.lines)
            if (line.find("Ignoring trusted certificates file") != std::string::npos) warnings += line + "\n";
        if (tc.warning) {
            EXPECT_NE(std::string::npos, warnings.find("Ignoring trusted certificates file '" + tc.path + "': "))
                << warnings;
            EXPECT_NE(std::string::npos, warnings.find(tc.warning)) << warnings;
            EXPECT_NE(std::string::npos, warnings.find("using the system's certificate authorities")) << warnings;
        } else {
            EXPECT_EQ("", warnings);
        }
    }
}

TEST_F(SslSocket, WithoutTrustedFileTheTestCaIsNotTrusted) {
    LocalCollector collector("localhost");
    ASSERT_TRUE(collector.running());
    TempDir dir;
    std::shared_ptr<VornTlsSetup> tls;
    ASSERT_EQ(VORN_SSL_SETUP_OK, vorn_ssl_setup_deferred(dir.file("missing.pem"), tls));
    auto socket = std::make_shared<VornSSLSocket>(tls, "localhost", collector.port());
    EXPECT_THROW(socket->open(), TTransportException);
    // A failed handshake leaves nothing open behind.
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(THRIFT_INVALID_SOCKET, socket->getSocketFD());
    EXPECT_NO_THROW(connect_and_ping("localhost", collector.port(), key_path("test-ca.pem")));
}

TEST_F(SslSocket, CloseShutsDownOnceAndASecondCloseOnlyLogs) {
    LocalCollector collector("localhost");
    ASSERT_TRUE(collector.running());
    Client c = connect_client("localhost", collector.port());
    wire::ResultMessage r;
    c.client->ping(r, "key");
    ASSERT_TRUE(c.socket->isOpen());

    LogCapture log;
    c.socket->close();
    EXPECT_FALSE(c.socket->isOpen());
    EXPECT_EQ(1, log.count("Shutting down SSL..."));
    EXPECT_EQ(1, log.count("Closed SSL connection."));
    c.socket->close();
    EXPECT_EQ(1, log.count("Ignoring attempt to close closed SSL connection."));
    EXPECT_EQ(1, log.count("Shutting down SSL..."));
    // A closed socket refuses I/O instead of touching a freed session.
    EXPECT_THROW(c.client->ping(r, "key"), TTransportException);
}

TEST_F(SslSocket, ThriftDiagnosticsGoToOurLog) {
    std::shared_ptr<VornSSLSocketFactory> factory;
    ASSERT_EQ(VORN_SSL_SETUP_OK, vorn_ssl_factory_setup(key_path("test-ca.pem"), factory));
    LogCapture log;
    apache::thrift::GlobalOutput("something odd");
    EXPECT_EQ(1, log.count("Thrift internal message: something odd"));
}

// A factory never given an access manager still has its sockets check the
// collector's name: the test CA's certificate for another host is refused.
TEST_F(SslSocket, FactoryPreparesSocketsWithOurAccessManager) {
    auto factory = std::make_shared<VornSSLSocketFactory>(apache::thrift::transport::TLSv1_2);
    factory->authenticate(true);
    factory->trust(read_file(key_path("test-ca.pem")));
    const std::shared_ptr<VornTlsSetup> tls = VornTlsSetup::finished(factory);
    for (const char *server_cert : {"localhost", "other"}) {
        SCOPED_TRACE(server_cert);
        LocalCollector collector(server_cert);
        ASSERT_TRUE(collector.running());
        VornSSLSocket socket(tls, "localhost", collector.port());
        if (std::string(server_cert) == "localhost") {
            EXPECT_NO_THROW(socket.open());
            EXPECT_FALSE(socket.server());
        } else {
            EXPECT_THROW(socket.open(), TTransportException);
        }
    }
}

// The set-up trusts the trusted file's bytes as its checks read them (every
// certificate of a bundle): the file replaced before the first connect
// changes nothing.
TEST_F(SslSocket, TrustIsTheFileAsReadAtInitialisation) {
    LocalCollector collector("localhost");
    ASSERT_TRUE(collector.running());
    const std::string ca = read_file(key_path("test-ca.pem"));
    const std::string unknown = read_file(key_path("unknown-ca.pem"));
    const struct {
        std::string at_init;
        std::string at_connect;  // empty: left as it was
        bool opens;
        const char *why;
    } cases[] = {
        {unknown + ca, "", true, "the test CA second in a bundle"},
        {ca, read_file(key_path("no-certificate.pem")), true, "the certificate removed after the checks"},
        {unknown, ca, false, "the test CA written after the checks"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.why);
        TempDir dir;
        write_file(dir.file("trusted.pem"), tc.at_init);
        std::shared_ptr<VornTlsSetup> tls;
        ASSERT_EQ(VORN_SSL_SETUP_OK, vorn_ssl_setup_deferred(dir.file("trusted.pem"), tls));
        if (!tc.at_connect.empty()) write_file(dir.file("trusted.pem"), tc.at_connect);
        VornSSLSocket socket(tls, "localhost", collector.port());
        if (tc.opens) {
            EXPECT_NO_THROW(socket.open());
        } else {
            EXPECT_THROW(socket.open(), TTransportException);
        }
    }
}

// One TLS handshake served by OpenSSL itself, restricted to `version`;
// returns whether it succeeded.
class OneHandshakeServer {
  public:
    explicit OneHandshakeServer(int version) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, version);
        SSL_CTX_set_max_proto_version(ctx_, version);
        SSL_CTX_use_certificate_file(ctx_, key_path("localhost.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, key_path("localhost.key").c_str(), SSL_FILETYPE_PEM);
        listener_ = loopback_listener(1, port_);
        thread_ = std::thread([this] {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval five{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            accepted_ = SSL_accept(ssl) == 1;
            SSL_free(ssl);
            ::close(fd);
        });
    }
    ~OneHandshakeServer() {
        finish();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    // Call after the client is done: by then the server took its connection,
    // so closing the listener only stops a server that never got one.
    bool accepted() {
        finish();
        return accepted_;
    }

  private:
    SSL_CTX *ctx_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool accepted_ = false;
    std::thread thread_;

    void finish() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
};

TEST_F(SslSocket, SpeaksTls12Only) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        OneHandshakeServer server(version);
        bool client_ok = true;
        try {
            connect_client("localhost", server.port());
        } catch (const TTransportException &) {
            client_ok = false;
        }
        EXPECT_EQ(version == TLS1_2_VERSION, client_ok);
        EXPECT_EQ(version == TLS1_2_VERSION, server.accepted());
    }
}

// TLS 1.2 handshakes served by OpenSSL on one loopback port, with a key pair
// of tests/keys that may be changed between connections (a new context: the
// sessions and tickets of the old one are unknown to it). Records whether
// each handshake resumed a session.
class ResumingServer {
  public:
    ResumingServer() {
        listener_ = loopback_listener(4, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResumingServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    void use(const std::string &key_pair) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate_file(ctx, key_path(key_pair + ".pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, key_path(key_pair + ".key").c_str(), SSL_FILETYPE_PEM);
        replace(ctx);
    }
    // Serves with `peer`'s context: it would resume `peer`'s sessions.
    void share(ResumingServer &peer) {
        std::lock_guard<std::mutex> lock(peer.mutex_);
        SSL_CTX_up_ref(peer.ctx_);
        replace(peer.ctx_);
    }

  private:
    void replace(SSL_CTX *ctx) {
        std::lock_guard<std::mutex> lock(mutex_);
        SSL_CTX_free(ctx_);
        ctx_ = ctx;
    }
    void serve() {
        while (true) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval five{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
            SSL *ssl;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ssl = SSL_new(ctx_);
            }
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char byte;
                SSL_read(ssl, &byte, 1);  // until the client closes
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    std::mutex mutex_;
    SSL_CTX *ctx_ = nullptr;  // under mutex_
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Both senders of a process, and a forked worker with its parent's factory,
// connect to one collector: after the first full handshake the others
// resume its session. A session is never offered to another port, and a
// server that cannot resume it gets a full handshake with every check.
TEST_F(SslSocket, LaterConnectionsResumeTheSessionOfTheSamePeerOnly) {
    ResumingServer server, other;
    server.use("localhost");
    other.share(server);
    std::shared_ptr<VornTlsSetup> tls;
    ASSERT_EQ(VORN_SSL_SETUP_OK, vorn_ssl_setup_deferred(key_path("test-ca.pem"), tls));
    const struct {
        ResumingServer *server;
        const char *key_pair;  // nullptr: as before
        bool opens;
        bool resumed;
        const char *why;
    } steps[] = {
        {&server, nullptr, true, false, "nothing kept yet: full handshake"},
        {&server, nullptr, true, true, "same host and port: resumed"},
        {&server, nullptr, true, true, "again"},
        {&other, nullptr, true, false, "another port, which could resume it: not offered"},
        {&other, nullptr, true, true, "that port's session is kept now"},
        {&other, "unknown-localhost", false, false, "new server, untrusted certificate: still refused"},
        {&other, "other", false, false, "new server, trusted CA, another name: still refused"},
        {&other, "localhost", true, false, "after the refusals: a full handshake"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        if (step.key_pair) step.server->use(step.key_pair);
        auto socket = std::make_shared<VornSSLSocket>(tls, "localhost", step.server->port());
        if (step.opens) {
            ASSERT_NO_THROW(socket->open());
            EXPECT_EQ(step.resumed, socket->resumed());
        } else {
            EXPECT_THROW(socket->open(), TTransportException);
            EXPECT_FALSE(socket->isOpen());
        }
        socket->close();
    }
}

// A forked child with its parent's trusted path takes the parent's factory
// over (trust loaded, session kept); the parent itself builds a new one. A
// sender builds the factory at its first connect: a child forked while it
// does gets either the parent's finished factory (fork waited for it) or
// builds one of its own, never a half-built one or a wait for a thread it
// does not have, and the factory it gets shakes hands.
TEST_F(SslSocket, ForkedChildTakesTheParentsFactoryOver) {
    LocalCollector collector("localhost");
    ASSERT_TRUE(collector.running());
    std::shared_ptr<VornTlsSetup> first;
    ASSERT_EQ(VORN_SSL_SETUP_OK, vorn_ssl_factory_for_process(key_path("test-ca.pem"), first));
    const struct { bool ended_before_fork; } cases[] = {{true}, {false}};
    for (const auto &tc : cases) {
        // AddressSanitizer's allocator takes no lock around fork(): a child
        // forked while the builder thread allocates waits for that lock
        // forever (C library malloc hands its locks over). The release run
        // covers this case.
        if (!tc.ended_before_fork && kAddressSanitizer) continue;
        SCOPED_TRACE(tc.ended_before_fork ? "forked after the set-up" : "forked while a thread builds it");
        std::shared_ptr<VornTlsSetup> again;
        ASSERT_EQ(VORN_SSL_SETUP_OK, vorn_ssl_factory_for_process(key_path("test-ca.pem"), again));
        EXPECT_NE(first, again);
        std::thread builder;
        if (tc.ended_before_fork) {
            ASSERT_NE(nullptr, again->wait());
        } else {
            builder = std::thread([&again] { again->wait(); });
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);  // a child left waiting fails by the signal
            const bool parents_ended = again->ended();
            std::shared_ptr<VornTlsSetup> same, other;
            int failures = 0;
            failures += vorn_ssl_factory_for_process(key_path("test-ca.pem"), same) != VORN_SSL_SETUP_OK;
            std::shared_ptr<VornSSLSocketFactory> factory = same->wait();
            failures += factory == nullptr;
            failures += parents_ended != (factory.get() == again->peek()) ? 2 : 0;
            failures += tc.ended_before_fork && !parents_ended ? 4 : 0;
            failures += vorn_ssl_factory_for_process("", other) != VORN_SSL_SETUP_OK;
            failures += other->wait() == nullptr || other->wait() == factory ? 8 : 0;
            if (factory) {
                auto socket = std::make_shared<VornSSLSocket>(same, "localhost", collector.port());
                try {
                    socket->open();
                    socket->close();
                } catch (const std::exception &) {
                    failures += 16;
                }
            }
            _exit(failures);
        }
        int status = -1;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
        if (builder.joinable()) builder.join();
        ASSERT_NE(nullptr, again->wait());
    }
}

TEST(VornSSLAccessManager, NameMatching) {
    VornSSLAccessManager manager;
    const struct {
        const char *host;
        std::string name;
        AccessManager::Decision decision;
    } cases[] = {
        {"collector.example.com", "collector.example.com", AccessManager::ALLOW},
        {"Collector.Example.COM", "collector.example.com", AccessManager::ALLOW},
        {"collector.example.com.", "collector.example.com", AccessManager::ALLOW},
        {"collector.example.com", "collector.example.com.", AccessManager::ALLOW},
        {"collector.example.com", "*.example.com", AccessManager::ALLOW},
        {"a.collector.example.com", "*.example.com", AccessManager::SKIP},  // one label only
        {"example.com", "*.example.com", AccessManager::SKIP},
        {"example.com", "*.com", AccessManager::SKIP},  // too wide
        {"collector.example.com", "c*.example.com", AccessManager::SKIP},
        {"collector.example.com", "collector.example.org", AccessManager::SKIP},
        {"collector.example.com", "collector.example.co", AccessManager::SKIP},
        {"collector.example.com", std::string("collector.example.com\0.evil.org", 30), AccessManager::SKIP},
        {"10.0.0.1", "*.0.0.1", AccessManager::SKIP},  // no wildcard for addresses
        {"10.0.0.1", "10.0.0.1", AccessManager::ALLOW},
        {"", "", AccessManager::SKIP},
        {"localhost", "", AccessManager::SKIP},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.host) + " vs " + tc.name);
        EXPECT_EQ(tc.decision, manager.verify(tc.host, tc.name.data(), static_cast<int>(tc.name.size())));
    }
    EXPECT_EQ(AccessManager::SKIP, manager.verify("localhost", nullptr, 0));
}

TEST(VornSSLAccessManager, AddressMatchingAndAddressAlone) {
    VornSSLAccessManager manager;
    sockaddr_storage v4{};
    v4.ss_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &reinterpret_cast<sockaddr_in *>(&v4)->sin_addr);
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &reinterpret_cast<sockaddr_in6 *>(&v6)->sin6_addr);
    const unsigned char loop4[4] = {127, 0, 0, 1};
    const unsigned char other4[4] = {127, 0, 0, 2};
    unsigned char loop6[16] = {};
    loop6[15] = 1;
    auto entry = [](const unsigned char *p) { return reinterpret_cast<const char *>(p); };

    EXPECT_EQ(AccessManager::ALLOW, manager.verify(v4, entry(loop4), 4));
    EXPECT_EQ(AccessManager::SKIP, manager.verify(v4, entry(other4), 4));
    EXPECT_EQ(AccessManager::SKIP, manager.verify(v4, entry(loop6), 16));  // size differs
    EXPECT_EQ(AccessManager::ALLOW, manager.verify(v6, entry(loop6), 16));
    EXPECT_EQ(AccessManager::SKIP, manager.verify(v6, entry(loop4), 4));
    // The address alone never decides: the certificate's names must.
    EXPECT_EQ(AccessManager::SKIP, manager.verify(v4));
}

}  // namespace
