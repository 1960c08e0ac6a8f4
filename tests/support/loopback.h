// Loopback sockets for tests that stand in for a server or need a port
// where nothing is.
#ifndef CORVATIDE_TESTS_SUPPORT_LOOPBACK_H
#define CORVATIDE_TESTS_SUPPORT_LOOPBACK_H

#include <cstdint>

// A TCP socket listening on 127.0.0.1 at a port the kernel picked (stored in
// `port`); -1 when that fails.
int loopback_listener(int backlog, uint16_t &port);

// A loopback port that nothing listens on (just released).
int unused_port();

#endif
