// Sections of the sender threads that hold C library locks a forked child
// would inherit held: resolving the collector's name (the resolver's and the
// name-service locks) and the TLS handshake. A host that forks while a
// sender is inside one (php-fpm starting its workers just as the master's
// reporter connects) would leave the child waiting forever the first time
// its own reporter resolves a name. fork() waits for the section under way to
// end, up to kVornForkWaitMs, and the child starts with the guard free.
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
