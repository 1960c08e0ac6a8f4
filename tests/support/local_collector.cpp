/*
 * Starts the collector binary as a child process with a test key pair and a temporary output
 * directory, learns its port from the first line it prints, and at destruction stops it with
 * SIGTERM, falling back to SIGKILL. The other functions run the binary to completion, connect a
 * client over TLS, zlib and the binary protocol, and build small BSON documents by hand.
 */
#include "local_collector.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TZlibTransport.h>

#include "child_process.h"

namespace {

const std::string kCollector = std::string(CORVATIDE_BINARY_DIR) + "/tools/collector/corvatide-collector";

}  // namespace

std::string key_path(const std::string &name) {
    return std::string(CORVATIDE_SOURCE_DIR) + "/tests/keys/" + name;
}

LocalCollector::LocalCollector(const std::string &cert, std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--out", out_.path(), "--cert", key_path(cert + ".pem"), "--key", key_path(cert + ".key"), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (access(kCollector.c_str(), X_OK) != 0) {
        ADD_FAILURE() << kCollector << " is missing: build the corvatide-collector target first";
        // Early returns leave port_ at 0 and pid_ at -1, so running() is false and the destructor
        // does nothing.
        return;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    ChildStreams streams;
    streams.out = pipe_fds[1];
    pid_ = spawn(kCollector, args, streams);
    // The parent closes its write end at once, so a read sees end of file if the collector exits.
    close(pipe_fds[1]);

    // The collector announces "... listening on 127.0.0.1:<port>" once bound.
    std::string announced;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until a full line arrives, for at most 10 s, polling in 100 ms steps; a read of zero
    // bytes or an error ends the wait early.
    while (announced.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        announced.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    size_t colon = announced.rfind(':');
    if (announced.find("listening on 127.0.0.1:") == std::string::npos || colon == std::string::npos) {
        ADD_FAILURE() << "the collector did not come up: '" << announced << "'";
        return;
    }
    port_ = std::atoi(announced.c_str() + colon + 1);
}

LocalCollector::~LocalCollector() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Allows 5 s for a clean stop; a collector still running after that is killed and the test
    // fails.
    int status = wait_exit(pid_, 5000);
    if (status < 0) {
        kill(pid_, SIGKILL);
        wait_exit(pid_, 5000);
        ADD_FAILURE() << "the collector did not stop on SIGTERM";
    } else {
        // Also catches what a sanitizer build of the collector reports.
        EXPECT_EQ(0, status) << "the collector ended badly";
    }
}

std::vector<std::string> LocalCollector::wait_lines(const std::string &file, size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Rereads the whole file every 20 ms until it has n lines or 5 s pass, and returns the last
    // read either way, so callers must check the count.
    std::vector<std::string> lines = read_lines(out(file));
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = read_lines(out(file));
    }
    return lines;
}

int run_collector(std::vector<std::string> args) {
    // Standard output is discarded; standard error stays the test's own.
    int devnull = open("/dev/null", O_WRONLY);
    ChildStreams streams;
    streams.out = devnull;
    pid_t pid = spawn(kCollector, args, streams);
    close(devnull);
    int status = wait_exit(pid, 10000);
    // A collector still running after 10 s is killed, and -1 is returned.
    if (status < 0) kill(pid, SIGKILL), wait_exit(pid, 5000);
    return status;
}

Client connect_client(const std::string &host, int port, const std::string &trusted) {
    using namespace apache::thrift;
    Client c;
    int rc = vorn_ssl_setup_deferred(trusted, c.tls);
    // A set-up failure throws here, whereas a failed collector start only records a test failure.
    if (rc != VORN_SSL_SETUP_OK) throw std::runtime_error("TLS set-up failed: " + std::to_string(rc));
    c.socket = std::make_shared<VornSSLSocket>(c.tls, host, port);
    c.socket->setRecvTimeout(10000);
    c.socket->setSendTimeout(3000);
    c.socket->setConnTimeout(10000);
    // The socket carries zlib, which carries the binary protocol, the same layering the reporter
    // uses.
    c.transport = std::make_shared<transport::TZlibTransport>(c.socket);
    c.client = std::make_shared<wire::CollectorClient>(std::make_shared<protocol::TBinaryProtocol>(c.transport));
    c.transport->open();
    return c;
}

std::string bson_doc(const std::string &label, const std::string &spec, int32_t n) {
    std::string body;
    // Little-endian 32-bit encoding, as BSON requires: 5 gives the bytes 05 00 00 00.
    auto int32le = [](int32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; i++) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
        return s;
    };
    auto string_element = [&](const std::string &key, const std::string &value) {
        // A string element: type byte 0x02, the key and its zero, the value's length counting its
        // zero, then the value and its zero; a value "x" gets length 2.
        body += '\x02' + key + '\0' + int32le(static_cast<int32_t>(value.size() + 1)) + value + '\0';
    };
    string_element("Label", label);
    string_element("Spec", spec);
    // Type 0x10 is a BSON int32: the key and its zero, then four bytes.
    body += '\x10' + std::string("N") + '\0' + int32le(n);
    // The total counts the four-byte length itself and the closing zero, hence the body size plus
    // 5.
    return int32le(static_cast<int32_t>(body.size() + 5)) + body + '\0';
}
