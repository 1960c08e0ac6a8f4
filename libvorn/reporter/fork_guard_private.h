// Sections of the sender threads that hold C library or OpenSSL locks a
// forked child would inherit held: resolving the collector's name (the
// resolver's and the name-service locks), creating a TLS session and each step
// of a handshake (the TLS context's and the trusted store's locks, which a
// child that takes its parent's TLS context over goes on using). A host that
// forks while a sender is inside one (php-fpm starting its workers just as
// the master's reporter connects) would leave the child waiting forever the
// first time it takes such a lock. fork() waits for the section under way to
// end, up to kVornForkWaitMs, and the child starts with the guard free. The
// sections never wait for the network: a collector that never answers must
// not hold the host's fork() back.
#ifndef VORN_REPORTER_FORK_GUARD_PRIVATE_H
#define VORN_REPORTER_FORK_GUARD_PRIVATE_H

constexpr int kVornForkWaitMs = 3000;

// Held for its lifetime; sender threads only (a host thread must never wait
// for a network call).
class VornForkGuard {
  public:
    VornForkGuard();
    ~VornForkGuard();
    VornForkGuard(const VornForkGuard &) = delete;
    VornForkGuard &operator=(const VornForkGuard &) = delete;
};

#endif
