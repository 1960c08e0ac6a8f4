// Process and thread ids are remembered: fetching them is a system call each
// time, and they change only in a forked child, which refreshes them.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "base/platform_private.h"

namespace {

// Bumped in every forked child: the forking thread's remembered id is then
// stale (other threads do not exist in the child).
std::atomic<unsigned> fork_generation{1};
std::atomic<pid_t> known_pid{0};
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

struct ThreadId {
    unsigned generation;
    long id;
};
thread_local ThreadId thread_id = {0, 0};

void forget_ids_in_child() {
    known_pid.store(0, std::memory_order_relaxed);
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

void register_atfork() {
    pthread_atfork(nullptr, nullptr, forget_ids_in_child);
}

}  // namespace

long vorn_kernel_thread_id() {
    unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (thread_id.generation != generation) {
        // Registered before the id is fetched, so that no fork can slip in
        // between unnoticed.
        pthread_once(&atfork_once, register_atfork);
        generation = fork_generation.load(std::memory_order_relaxed);
        thread_id.id = static_cast<long>(syscall(SYS_gettid));
        thread_id.generation = generation;
    }
    return thread_id.id;
}

pid_t vorn_process_id() {
    pid_t pid = known_pid.load(std::memory_order_relaxed);
    if (pid) return pid;
    pthread_once(&atfork_once, register_atfork);
    pid = getpid();
    known_pid.store(pid, std::memory_order_relaxed);
    return pid;
}
