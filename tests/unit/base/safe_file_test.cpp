// Opening files another local user may have planted: the outcomes of the
// read check at its edges, and the agent's own diagnostic log, which is
// written like the file reporter's output.
#include "vorn/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.h"
#include "vorn/debug.h"

namespace {

// One row of the read check: path, size limit, expected result code and a piece of text the reason
// must contain.
struct ReadCase {
    std::string path;
    size_t max_size;
    int result;
    const char *reason;  // part of the reason; nullptr: not checked
};

TEST(SafeFile, ReadOutcomes) {
    TempDir dir;
    write_file(dir.file("ten.txt"), "0123456789");
    chmod(dir.file("ten.txt").c_str(), 0600);
    ASSERT_EQ(0, symlink(dir.file("ten.txt").c_str(), dir.file("link.txt").c_str()));
    ASSERT_EQ(0, symlink(dir.file("gone.txt").c_str(), dir.file("dangling.txt").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));

    // The rows cover the exact size limit (10 bytes passes at 10 and is refused at 9), a link, a
    // missing file, a dangling link, a path through a regular file, an empty path and three kinds
    // of non-regular file.
    const ReadCase cases[] = {
        {dir.file("ten.txt"), 10, VORN_SAFE_FILE_OK, nullptr},
        {dir.file("ten.txt"), 9, VORN_SAFE_FILE_TOO_LARGE, "holds 10 bytes, more than the 9 allowed"},
        {dir.file("link.txt"), 10, VORN_SAFE_FILE_OK, nullptr},
        {dir.file("missing.txt"), 10, VORN_SAFE_FILE_MISSING, nullptr},
        {dir.file("dangling.txt"), 10, VORN_SAFE_FILE_MISSING, nullptr},
        {dir.file("ten.txt/below"), 10, VORN_SAFE_FILE_MISSING, nullptr},
        {"", 10, VORN_SAFE_FILE_MISSING, "no path given"},
        {dir.file("fifo"), 10, VORN_SAFE_FILE_REFUSED, "is a FIFO, not a regular file"},
        {"/dev/null", 10, VORN_SAFE_FILE_REFUSED, "is a device, not a regular file"},
        {"/tmp", 10, VORN_SAFE_FILE_REFUSED, "is a directory, not a regular file"},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.path);
        // Starts at -2, so a failed call must actively set -1, not just leave fd alone.
        int fd = -2;
        char resolved[4096] = "";
        char reason[VORN_SAFE_FILE_REASON_SIZE] = "";
        EXPECT_EQ(c.result, vorn_safe_file_open_read(c.path.c_str(), c.max_size, &fd, resolved, sizeof(resolved),
                                                     reason, sizeof(reason)));
        if (c.result == VORN_SAFE_FILE_OK) {
            ASSERT_GE(fd, 0);
            char buffer[16] = "";
            EXPECT_EQ(10, read(fd, buffer, sizeof(buffer)));
            // The descriptor must be close-on-exec, and resolved must hold the link target's path
            // even for the link row.
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ(dir.file("ten.txt"), resolved) << "links resolved";
            close(fd);
        } else {
            EXPECT_EQ(-1, fd);
        }
        if (c.reason) {
            EXPECT_NE(nullptr, std::strstr(reason, c.reason)) << reason;
        }
    }
}

TEST(SafeFile, DiagnosticLogIsNeverWrittenThroughALink) {
    TempDir dir;
    write_file(dir.file("target"), "kept");
    ASSERT_EQ(0, symlink(dir.file("target").c_str(), dir.file("link.log").c_str()));
    // A symlink given as the log path is refused with ELOOP instead of being followed.
    EXPECT_EQ(ELOOP, vorn_debug_log_to_file(dir.file("link.log").c_str()));

    // umask 0, so the mode checked below is the one the logger asks for, not one narrowed by the
    // process mask.
    mode_t old_mask = umask(0);
    EXPECT_EQ(0, vorn_debug_log_to_file(dir.file("fresh.log").c_str()));
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("fresh.log").c_str(), &st));
    // Only owner read and write, 0600.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Closes the log file, then returns to stderr, so later tests do not write here.
    vorn_debug_log_to_file("");
    vorn_debug_log_to_stream(stderr);
}

}  // namespace
