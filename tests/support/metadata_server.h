// A cloud instance-metadata endpoint for tests, on 127.0.0.1 with a port of
// its own: answers configured paths, or accepts and stays silent.
#ifndef CORVATIDE_TESTS_SUPPORT_METADATA_SERVER_H
#define CORVATIDE_TESTS_SUPPORT_METADATA_SERVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MetadataServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;
        bool hold_open = false;  // after the reply, keep the connection open (a read that never ends)
    };

    // silent: accept every connection and never read or answer.
    explicit MetadataServer(std::map<std::string, Reply> routes, bool silent = false);
    ~MetadataServer();
    MetadataServer(const MetadataServer &) = delete;
    MetadataServer &operator=(const MetadataServer &) = delete;

    bool ok() const { return thread_.joinable(); }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> paths() const;

  private:
    // Waits for fd or the stop signal; false when stopping.
    bool wait(int fd);
    void run();

    std::map<std::string, Reply> routes_;
    bool silent_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> paths_;  // guarded by lock_
    std::vector<int> held_;           // server thread only, until the destructor
};

#endif
