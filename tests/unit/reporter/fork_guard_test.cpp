// The guard fork() takes around the senders' name lookups and handshakes: a
// child must always start with it free, whoever held it in the parent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "reporter/fork_guard_private.h"

namespace {

using namespace std::chrono_literals;

// In the child: a new sender thread takes the guard within two seconds.
// Exits the child with 0 when it did, 1 when it is still waiting.
[[noreturn]] void child_takes_the_guard() {
    std::atomic<bool> taken{false};
    std::thread sender([&taken] {
        VornForkGuard guard;
        taken = true;
    });
    sender.detach();
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    _exit(taken ? 0 : 1);
}

int child_status(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ForkGuard, ChildOfAForkAfterASenderUsedTheGuardCanTakeIt) {
    // A sender of the parent has been through a section (this is also what
    // installs the fork handlers).
    std::thread([] { VornForkGuard guard; }).join();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) child_takes_the_guard();
    EXPECT_EQ(0, child_status(child)) << "the child's senders would wait on the guard for good";
    VornForkGuard parent_still_can;
}

TEST(ForkGuard, ForkWaitsForTheSectionUnderWayAndTheChildStartsFree) {
    std::atomic<bool> inside{false};
    std::atomic<bool> left{false};
    std::thread sender([&] {
        VornForkGuard guard;
        inside = true;
        std::this_thread::sleep_for(100ms);
        left = true;
    });
    while (!inside) std::this_thread::sleep_for(1ms);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) child_takes_the_guard();
    EXPECT_TRUE(left) << "fork() went ahead while a sender was inside its section";
    sender.join();
    EXPECT_EQ(0, child_status(child));
}

}  // namespace
