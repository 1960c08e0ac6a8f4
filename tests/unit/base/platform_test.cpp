/*
 * Checks that vorn_process_id and vorn_kernel_thread_id match getpid and gettid. The check is made
 * in the calling thread, in a second thread and in a forked child, although the values are
 * remembered after the first call.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/platform_private.h"

namespace {

long system_thread_id() {
    // A raw system call each time, so the comparison is against the kernel and not against a
    // remembered value.
    return static_cast<long>(syscall(SYS_gettid));
}

TEST(Platform, RememberedIdsAreTheSystemsInEveryThread) {
    EXPECT_EQ(getpid(), vorn_process_id());
    EXPECT_EQ(system_thread_id(), vorn_kernel_thread_id());
    EXPECT_EQ(system_thread_id(), vorn_kernel_thread_id());  // remembered
    long other_seen = 0;
    long other_actual = 0;
    std::thread other([&] {
        other_seen = vorn_kernel_thread_id();
        other_actual = system_thread_id();
    });
    other.join();
    EXPECT_EQ(other_actual, other_seen);
    EXPECT_NE(vorn_kernel_thread_id(), other_seen);
}

// The ids were remembered before the fork: the child must not see the
// parent's. Each check is one bit of the child's exit status.
TEST(Platform, ForkedChildSeesItsOwnIds) {
    pid_t parent_pid = vorn_process_id();
    long parent_tid = vorn_kernel_thread_id();
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        int wrong = 0;
        // Bit 1 marks a wrong process id and bit 2 a wrong thread id; both wrong gives exit status
        // 3.
        if (vorn_process_id() != getpid() || vorn_process_id() == parent_pid) wrong |= 1;
        if (vorn_kernel_thread_id() != system_thread_id() || vorn_kernel_thread_id() == parent_tid) wrong |= 2;
        // _exit skips atexit handlers and gtest's teardown in the child.
        _exit(wrong);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The child's calls must leave the parent's remembered ids unchanged.
    EXPECT_EQ(parent_pid, vorn_process_id());
    EXPECT_EQ(parent_tid, vorn_kernel_thread_id());
}

}  // namespace
