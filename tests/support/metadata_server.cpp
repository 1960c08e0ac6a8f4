/*
 * Runs a stub HTTP server for tests on one background thread. The constructor opens a loopback
 * listener and a stop pipe, then starts run() on the thread. run() accepts connections one at a
 * time, reads each request up to the blank line, records its path and writes the configured reply,
 * or a 404. In silent mode, connections are accepted and kept but never read. Every poll also
 * watches the stop pipe, so the destructor's one-byte write ends the loop before the join.
 */
#include "metadata_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

MetadataServer::MetadataServer(std::map<std::string, Reply> routes, bool silent)
    : routes_(std::move(routes)), silent_(silent) {
    listen_fd_ = loopback_listener(16, port_);
    // The thread starts only when both the listener and the pipe exist; ok() reports this, and the
    // destructor's join and pipe closes depend on it.
    if (listen_fd_ >= 0 && pipe(stop_pipe_) == 0) thread_ = std::thread([this] { run(); });
}

MetadataServer::~MetadataServer() {
    if (thread_.joinable()) {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
        close(stop_pipe_[0]);
        close(stop_pipe_[1]);
    }
    // Held connections are closed only after the join, so held_ is never touched by two threads at
    // once.
    for (int fd : held_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> MetadataServer::paths() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

bool MetadataServer::wait(int fd) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // False on a poll error or once the stop pipe is readable, even when fd is ready too, so
    // stopping wins over pending work.
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
}

void MetadataServer::run() {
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
        // Stops at the header terminator, at end of stream or on stop; a body after the headers is
        // never awaited.
        while (request.find("\r\n\r\n") == std::string::npos && wait(conn)) {
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string path;
        // The path is the text between the first two spaces, so "GET /a/b HTTP/1.0" gives "/a/b";
        // without two spaces an empty path is recorded.
        size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard<std::mutex> guard(lock_);
            paths_.push_back(path);
        }
        auto route = routes_.find(path);
        Reply reply = route != routes_.end() ? route->second : Reply{404, "Not Found\n", false};
        std::string response =
            "HTTP/1.0 " + std::to_string(reply.status) + " Whatever\r\nContent-Type: text/plain\r\n\r\n" + reply.body;
        (void)!write(conn, response.data(), response.size());
        // A held connection stays open until the destructor, so the client's read never ends.
        if (reply.hold_open)
            held_.push_back(conn);
        else
            close(conn);
    }
}
