/*
 * Checks the operation-id random source. Ids must stay distinct across many pool refills, and a
 * child forked after the pool was filled must draw bytes different from its parent's. Requests
 * above kVornRandomPoolMaxTake must still give fresh bytes.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include "base/random_pool_private.h"
#include "vorn/metadata.h"

namespace {

using OpId = std::array<uint8_t, 8>;

OpId next_op_id() {
    OpId id{};
    EXPECT_EQ(1, vorn_random_op_id(id.data()));
    return id;
}

TEST(RandomPool, IdsDifferAcrossRefills) {
    std::set<OpId> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(next_op_id());  // several pool refills
    EXPECT_EQ(1000u, seen.size());
}

TEST(RandomPool, ForkedChildDoesNotRepeatTheParentsBytes) {
    next_op_id();  // the pool now holds bytes that both processes would share
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        OpId child = next_op_id();
        // The child sends its id through the pipe; its exit status is 1 only if the write was
        // short.
        _exit(write(fds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size()) ? 0 : 1);
    }
    OpId parent = next_op_id();
    OpId child{};
    // The read blocks until the child has written, so both ids exist before they are compared.
    ASSERT_EQ(static_cast<ssize_t>(child.size()), read(fds[0], child.data(), child.size()));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(parent, child);
}

TEST(RandomPool, LargeRequestsBypassThePool) {
    // One byte over the limit, so the request takes the path that skips the pool.
    std::array<uint8_t, kVornRandomPoolMaxTake + 1> a{}, b{};
    EXPECT_EQ(1, vorn_random_memory(a.data(), a.size()));
    EXPECT_EQ(1, vorn_random_memory(b.data(), b.size()));
    EXPECT_NE(a, b);
}

}  // namespace
