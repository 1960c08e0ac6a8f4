// Child processes for tests: programs run with their output on pipes, and
// test bodies run in a forked copy of the test process. The library keeps
// state per process (vorn_init works once per process, a fork must not see
// its parent's random bytes), so many tests need a process of their own.
#ifndef CORVATIDE_TESTS_SUPPORT_CHILD_PROCESS_H
#define CORVATIDE_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Descriptors to become the child's standard streams; -1 leaves the test's
// own. Each one given is closed in the child once it is in place.
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts `program` with `args` (argv[0] is the program); the child's pid, or
// -1 when fork fails. A program that cannot be run exits with 127.
pid_t spawn(const std::string &program, const std::vector<std::string> &args, ChildStreams streams = {});

// Waits up to `ms` for the child to end: its exit status (128 + the signal
// when one ended it), or -1 while it still runs.
int wait_exit(pid_t pid, int ms);

// Runs `body` in a forked child that exits with what `body` returns, and
// waits for it: the exit status (128 + the signal when one ended it), or -1
// when fork fails.
int run_in_child(const std::function<int()> &body);

// Runs `body` in a forked child and fails the calling test when the child
// fails a check, dies or exits with a non-zero status; the child's failures
// are printed by the child.
void in_child(const std::function<void()> &body);

#endif
