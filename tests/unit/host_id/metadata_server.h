// A cloud instance-metadata endpoint for tests, on 127.0.0.1 with a port of
// its own: answers configured paths, or accepts and stays silent.
#ifndef CORVATIDE_TESTS_HOST_ID_METADATA_SERVER_H
#define CORVATIDE_TESTS_HOST_ID_METADATA_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host_id_test {

// By default a reply is a 200 with an empty body, and the connection closes after it.
struct Reply {
    int status = 200;
    std::string body;
    bool hold_open = false;  // after the reply, keep the connection open (a read that never ends)
};

// Binding port 0 lets the kernel choose a free port, which getsockname reads back into port. On
// any failure the socket is closed, -1 is returned, and port is left unchanged.
inline int loopbackListener(int backlog, uint16_t &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A single server thread handles connections one after another. The test thread reads only
// connections_ and paths_.
class MetadataServer {
  public:
    /* silent: accept every connection and never read or answer. */
    explicit MetadataServer(std::map<std::string, Reply> routes, bool silent = false)
        : routes_(std::move(routes)), silent_(silent) {
        listen_fd_ = loopbackListener(16, port_);
        // The thread starts only when both the listener and the stop pipe exist; ok() reports
        // whether it did.
        if (listen_fd_ >= 0 && pipe(stop_pipe_) == 0) thread_ = std::thread([this] { run(); });
    }
    // The byte on the stop pipe makes wait return false, so run ends. held_ is closed only after
    // the join, once the server thread no longer touches it.
    ~MetadataServer() {
        if (thread_.joinable()) {
            (void)!write(stop_pipe_[1], "x", 1);
            thread_.join();
            close(stop_pipe_[0]);
            close(stop_pipe_[1]);
        }
        for (int fd : held_) close(fd);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    MetadataServer(const MetadataServer &) = delete;
    MetadataServer &operator=(const MetadataServer &) = delete;

    bool ok() const { return thread_.joinable(); }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> guard(lock_);
        return paths_;
    }

  private:
    /* Waits for fd or the stop signal; false when stopping. */
    bool wait(int fd) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // Waits with no time-out. A stop signal wins even when fd is also ready.
        return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
    }

    void run() {
        while (wait(listen_fd_)) {
            int conn = accept(listen_fd_, nullptr, nullptr);
            if (conn < 0) continue;
            ++connections_;
            if (silent_) {
                held_.push_back(conn);
                continue;
            }
            std::string request;
            char buf[512];
            // Reads until the blank line that ends the headers, or until the peer closes or the
            // server stops.
            while (request.find("\r\n\r\n") == std::string::npos && wait(conn)) {
                ssize_t n = read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string path;
            // The path is the second space-separated token of the request line. For "GET /big
            // HTTP/1.0" it is "/big". An incomplete request gives "", which is still recorded.
            size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
            if (sp1 != std::string::npos && sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard<std::mutex> guard(lock_);
                paths_.push_back(path);
            }
            auto route = routes_.find(path);
            Reply reply = route != routes_.end() ? route->second : Reply{404, "Not Found\n", false};
            // There is no Content-Length, so the body ends only when the connection closes. With
            // hold_open, the client never sees that end.
            std::string response = "HTTP/1.0 " + std::to_string(reply.status) +
                                   " Whatever\r\nContent-Type: text/plain\r\n\r\n" + reply.body;
            (void)!write(conn, response.data(), response.size());
            if (reply.hold_open)
                held_.push_back(conn);
            else
                close(conn);
        }
    }

    std::map<std::string, Reply> routes_;
    bool silent_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the test thread reads it while the server thread increments it.
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> paths_;  // guarded by lock_
    std::vector<int> held_;           // server thread only, until the destructor
};

}  // namespace host_id_test

#endif
