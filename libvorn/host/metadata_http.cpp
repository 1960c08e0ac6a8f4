/*
 * Performs one HTTP/1.0 GET over a non-blocking IPv4 socket and returns the body as lines. Every
 * wait goes through poll against a deadline. One open deadline covers connecting, sending the
 * request and reading the headers, and each body read then gets a fresh read deadline. Headers are
 * capped at kMaxHeaders and the body at kMaxMetadataBody. Any failure before a 2xx status leaves
 * the result unopened and empty.
 */
#include "host/metadata_http_private.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace corvatide {

namespace {

using Clock = std::chrono::steady_clock;

// The header search gives up once more than this is buffered; since the check comes before each
// 1024-byte read, at most 9216 bytes are held.
constexpr size_t kMaxHeaders = 8192;

/* Closes the socket on every way out. */
class Socket {
  public:
    // Non-blocking, so connect, send and recv return at once and all waiting happens in poll. A
    // failed socket leaves fd_ negative, which the caller checks and the destructor skips.
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

/* Rounded up: poll must not wake before the deadline. */
int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // Example: 1500 µs left gives (1500 + 999) / 1000 = 2 ms; a passed deadline gives 0, so poll
    // returns at once.
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

/* Waits for `events` on fd until the deadline; false on time-out or error. */
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        // The timeout is recomputed on each pass, so a retry after EINTR waits only for the time
        // that is left. Any returned event, including an error or hang-up, counts as ready, and
        // the next socket call reports it.
        int rc = poll(&p, 1, millisecondsUntil(deadline));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

bool connectBefore(int fd, const std::string &ipv4, uint16_t port, Clock::time_point deadline) {
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) return true;
    // A non-blocking connect usually answers EINPROGRESS. Writability marks completion, and
    // SO_ERROR then tells success apart from a refused or failed connection.
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool sendBefore(int fd, const std::string &data, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A short write advances
        // sent, and the loop waits again for the rest.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
}

/* One read; 0 at the end of the stream, -1 on time-out or error. */
ssize_t readBefore(int fd, char *buf, size_t size, Clock::time_point deadline) {
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) return -1;
        ssize_t n = recv(fd, buf, size, 0);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

bool isSuccessStatus(const std::string &headers) {
    // "HTTP/1.x NNN ..."
    if (headers.compare(0, 5, "HTTP/") != 0) return false;
    size_t space = headers.find(' ');
    // For "HTTP/1.1 200 OK" the first space is at 8, 12 is within the text, and '2','0','0' pass;
    // "HTTP/1.1 404" fails on '4'.
    if (space == std::string::npos || space + 4 > headers.size()) return false;
    return headers[space + 1] == '2' && std::isdigit(static_cast<unsigned char>(headers[space + 2])) &&
           std::isdigit(static_cast<unsigned char>(headers[space + 3]));
}

// "a\nb" gives "a" and "b", "a\n" gives only "a", and an empty body gives nothing; a '\r' before
// '\n' stays in its line.
void splitLines(const std::string &body, std::vector<std::string> &lines) {
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

HttpGetResult httpGetLines(const std::string &ipv4, uint16_t port, const std::string &path, int open_timeout_ms,
                           int read_timeout_ms) {
    HttpGetResult result;
    auto open_deadline = Clock::now() + std::chrono::milliseconds(open_timeout_ms);
    Socket sock;
    if (sock.fd() < 0 || !connectBefore(sock.fd(), ipv4, port, open_deadline)) return result;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + ipv4 + "\r\nConnection: close\r\n\r\n";
    if (!sendBefore(sock.fd(), request, open_deadline)) return result;

    std::string received;
    char buf[1024];
    size_t header_end;
    while ((header_end = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > kMaxHeaders) return result;
        ssize_t n = readBefore(sock.fd(), buf, sizeof buf, open_deadline);
        if (n <= 0) return result;
        received.append(buf, static_cast<size_t>(n));
    }
    if (!isSuccessStatus(received)) return result;
    result.opened = true;

    std::string body = received.substr(header_end + 4);
    while (body.size() < kMaxMetadataBody) {
        // Renewed on each read, so a body that arrives in slow pieces may take longer than
        // read_timeout_ms in total; only one silent gap of that length ends it.
        auto read_deadline = Clock::now() + std::chrono::milliseconds(read_timeout_ms);
        ssize_t n = readBefore(sock.fd(), buf, sizeof buf, read_deadline);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    // The bytes read along with the headers, or the last 1024-byte read, can carry the body past
    // the cap; the excess is cut here.
    if (body.size() > kMaxMetadataBody) body.resize(kMaxMetadataBody);
    splitLines(body, result.lines);
    return result;
}

}  // namespace corvatide
