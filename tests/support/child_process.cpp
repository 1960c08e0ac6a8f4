/*
 * Forks children for tests: spawn runs a program with chosen descriptors as its standard streams,
 * wait_exit polls it until it ends, and run_in_child and in_child run a function in a forked copy
 * of the test process. Every result passes through exit_status, so callers see a plain exit code
 * or 128 plus a signal. The two helpers that fork a function flush stdio first, so the child does
 * not write the parent's buffered output a second time.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace {

// Maps a waitpid status to a shell-style code: a normal exit gives its own status, and a signal
// gives 128 plus its number, so SIGKILL (9) gives 137.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Output buffered before a fork would be written twice, by both processes.
void flush_standard_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

pid_t spawn(const std::string &program, const std::vector<std::string> &args, ChildStreams streams) {
    // The argv pointers borrow the strings' storage, which stays alive in the child until execv
    // replaces the process image.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
        const int given[] = {streams.in, streams.out, streams.err};
        // A failed dup2 exits with 126, so the parent can tell it from a failed exec (127).
        for (int i = 0; i < 3; i++)
            if (given[i] >= 0 && dup2(given[i], targets[i]) < 0) _exit(126);
        // A descriptor numbered 0 to 2 is already one of the standard streams and must stay open;
        // only higher ones are closed once copied.
        for (int fd : given)
            if (fd > STDERR_FILENO) close(fd);
        execv(program.c_str(), argv.data());
        // _exit rather than exit: the child must not run the test process's exit handlers or flush
        // its copied stdio buffers.
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid, int ms) {
    // Polls every 10 ms without blocking; ms = 50 makes six checks, so -1 means the child was
    // still running at the last check.
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return exit_status(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int run_in_child(const std::function<int()> &body) {
    flush_standard_streams();
    pid_t pid = fork();
    if (pid < 0) return -1;
    // The function's return value becomes the exit code, so only its low 8 bits reach the parent.
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return exit_status(status);
}

void in_child(const std::function<void()> &body) {
    flush_standard_streams();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An exception must not escape into the child's copy of the test
        // runner, which would go on to run the remaining tests a second time.
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception in the child: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception in the child";
        }
        flush_standard_streams();
        // Failures recorded in the child exist only in its copy of the runner, so they reach the
        // parent as exit code 1.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}
