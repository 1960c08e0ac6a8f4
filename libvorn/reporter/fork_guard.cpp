#include "reporter/fork_guard_private.h"

#include <pthread.h>
#include <time.h>

namespace {

// Senders hold it shared (they never wait for each other); fork() takes it
// exclusively.
pthread_rwlock_t section = PTHREAD_RWLOCK_INITIALIZER;
pthread_once_t handlers_once = PTHREAD_ONCE_INIT;
// Set by the forking thread in the prepare handler, read by the same thread
// in the parent and child handlers.
thread_local bool held_for_fork = false;

void before_fork() {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kVornForkWaitMs / 1000;
    deadline.tv_nsec += static_cast<long>(kVornForkWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    // Past the bound the fork goes ahead: a sender stuck in a handshake
    // must not hold the host's workers back for good.
    held_for_fork = pthread_rwlock_timedwrlock(&section, &deadline) == 0;
}

void in_parent() {
    if (held_for_fork) pthread_rwlock_unlock(&section);
    held_for_fork = false;
}

void in_child() {
    // Only this thread exists here, and never unlock: the C library tells a
    // writer's unlock by the thread id, and the child's thread has a new one,
    // so an unlock would be taken for a reader's and leave the guard held
    // exclusively for good (every sender of the child would wait on it).
    // When the wait timed out, the holder was a sender the child does not
    // have. Either way the child starts with a fresh guard.
    pthread_rwlock_init(&section, nullptr);
    held_for_fork = false;
}

void install_handlers() {
    pthread_atfork(before_fork, in_parent, in_child);
}

}  // namespace

VornForkGuard::VornForkGuard() {
    pthread_once(&handlers_once, install_handlers);
    pthread_rwlock_rdlock(&section);
}

VornForkGuard::~VornForkGuard() {
    pthread_rwlock_unlock(&section);
}
