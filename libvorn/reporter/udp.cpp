// Sends reporter messages as UDP datagrams to a collector given as "host:port" in the init
// options, or to the default host and port. vorn_reporter_init_udp resolves the address and
// connects a datagram socket. It then enlarges a small send buffer and stores the descriptor in
// heap state, which becomes the reporter's context next to _udp_send and udp_destroy. Finally it
// registers the reporter as the current one. Each send writes one datagram on that connected
// socket, and destroy closes the socket and frees the state.
#define VORN_LOG_UNIT "reporter/udp"
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/assert_private.h"
#include "reporter/local_reporter_private.h"
#include "vorn/debug.h"
#include "vorn/init.h"

namespace {

// Send buffers at or below this size are raised to VORN_UDP_MAX_DATAGRAM after connecting.
constexpr int kSmallSendBuffer = 131013;

// "host:port", empty fields skipped; anything else keeps the defaults.
void parse_collector(const char *collector, std::string &host, std::string &port) {
    // Input without a colon is ignored entirely, so a bare host name leaves both defaults in
    // place.
    if (!collector || !collector[0] || !std::strchr(collector, ':')) return;
    std::string fields[2];
    int count = 0;
    std::string text = collector;
    size_t pos = 0;
    // Splits on colons into at most two fields: "localhost:7831" gives host localhost and port
    // 7831, "localhost:" changes only the host, and anything after a second colon is dropped. The
    // loop ends because the last field ends at text.size(), which moves pos one past the end.
    while (pos <= text.size() && count < 2) {
        size_t end = text.find(':', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) fields[count++] = text.substr(pos, end - pos);
        pos = end + 1;
    }
    if (count > 0) host = fields[0];
    if (count > 1) port = fields[1];
}

// Tries each resolved address in order and returns the first descriptor whose connect succeeds, or
// -1. Connecting a datagram socket only fixes the peer, so later send() calls need no address.
int connect_datagram_socket(const struct addrinfo *addresses) {
    for (const struct addrinfo *ai = addresses; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        close(fd);
    }
    return -1;
}

// Closes the socket and frees the state allocated by vorn_reporter_init_udp; returns close()'s
// result, or 0 for a null context.
int udp_destroy(void *context) {
    auto *state = static_cast<udp_reporter_state *>(context);
    if (!state) return 0;
    int rc = close(state->fd);
    std::free(state);
    return rc;
}

}  // namespace

// Reporter send slot. The channel is ignored because every datagram goes to the one connected
// peer. Returns the bytes sent, which can be less than length after truncation.
int _udp_send(void *context, int /*channel*/, const char *data, size_t length) {
    auto *desc = static_cast<udp_reporter_state *>(context);
    VORN_ASSERT(desc);
    VORN_ASSERT(data);
    // One datagram per message: a longer one is cut, never split.
    size_t size = length < VORN_UDP_MAX_DATAGRAM ? length : VORN_UDP_MAX_DATAGRAM;
    ssize_t sent = send(desc->fd, data, size, 0);
    if (sent < 0 && errno == ECONNREFUSED) return static_cast<int>(size);  // nobody listening: not our failure
    return sent < 0 ? -1 : static_cast<int>(sent);
}

// Goes through vorn_raw_send on the event channel, so it uses whichever reporter is current rather
// than a context of its own.
int vorn_reporter_udp_send(void * /*unused*/, const char *data, size_t length) {
    return vorn_raw_send(VORN_CHANNEL_EVENT, data, length);
}

int vorn_reporter_udp_init(vorn_reporter_t *record) {
    if (!record) return -1;
    std::memset(record, 0, sizeof(*record));
    vorn_ensure_init();
    return 0;
}

int vorn_reporter_udp_init_str(vorn_reporter_t *record) {
    return vorn_reporter_udp_init(record);
}

int vorn_reporter_init_udp(vorn_reporter_t *reporter, const vorn_init_options_t *options) {
    if (!reporter) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_ERROR, "NULL reporter passed in");
        return VORN_LOCAL_NO_RECORD;
    }
    std::string host = VORN_UDP_REPORTER_DEFAULT_HOST, port = VORN_UDP_REPORTER_DEFAULT_PORT;
    parse_collector(options ? options->collector : nullptr, host, port);

    // Parsing happens before the record is zeroed. From here on, any failure return leaves the
    // reporter all zero, with no send or destroy slot.
    std::memset(reporter, 0, sizeof(*reporter));
    vorn_ensure_init();
    vorn_local_reporter_apply_debug_level(options);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // AF_INET restricts resolution to IPv4 addresses.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *addresses = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING,
                      "UDP reporter initialization failed - No UDP support for %s:%s", host.c_str(), port.c_str());
        return VORN_UDP_RESOLVE_FAILED;
    }
    int fd = connect_datagram_socket(addresses);
    // The list can be freed at once because the connected descriptor keeps its own peer address.
    freeaddrinfo(addresses);
    if (fd < 0) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING,
                      "UDP reporter initialization failed - Unable to open UDP connection to %s:%s", host.c_str(),
                      port.c_str());
        return VORN_UDP_CONNECT_FAILED;
    }

    int send_buffer = 0;
    socklen_t option_len = sizeof(send_buffer);
    // Only enlarges: a buffer already above the threshold is left as is, and a failed setsockopt
    // is not checked.
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &option_len) == 0 && send_buffer <= kSmallSendBuffer) {
        int largest = VORN_UDP_MAX_DATAGRAM;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &largest, sizeof(largest));
    }

    auto *state = static_cast<udp_reporter_state *>(std::calloc(1, sizeof(udp_reporter_state)));
    if (!state) {
        close(fd);
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING,
                      "UDP reporter initialization failed - memory allocation error");
        return VORN_LOCAL_NO_MEMORY;
    }
    state->fd = fd;

    // The state becomes the reporter's context, which _udp_send and udp_destroy receive.
    // Registration only takes effect when no reporter is current yet.
    vorn_local_reporter_fill_slots(reporter, state, _udp_send, udp_destroy);
    _vorn_reporter_register(reporter);

    vorn_local_settings_install(vorn_local_sampling::all, options);
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_LOW, "UDP reporter ready on %s:%s", host.c_str(), port.c_str());
    return 0;
}
