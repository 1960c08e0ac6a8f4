// The file reporter against a hostile host: output paths planted by another
// local user, and a disk that fills up in the middle of a document. What it
// wrote must stay readable by corvatide-dump from the first byte to the last.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dump_reader.h"
#include "lifecycle/lifecycle_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vorn/event.h"
#include "vorn/init.h"
#include "vorn/local_reporters.h"
#include "vorn/reporter.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// {"Seq": seq, "Pad": "xxx..."}, `size` bytes in all.
std::string document(int32_t seq, size_t size) {
    const size_t fixed = 4 + (1 + 4 + 4) + (1 + 4 + 4 + 1) + 1;
    std::string pad(size - fixed, 'x');
    std::string body;
    body += '\x10';
    body += std::string("Seq", 4);
    put_le32(body, static_cast<uint32_t>(seq));
    body += '\x02';
    body += std::string("Pad", 4);
    put_le32(body, static_cast<uint32_t>(pad.size() + 1));
    body += pad;
    body += '\0';
    std::string doc;
    put_le32(doc, static_cast<uint32_t>(4 + body.size() + 1));
    return doc + body + '\0';
}

int send_document(int32_t seq, size_t size) {
    std::string doc = document(seq, size);
    return vorn_raw_send(VORN_CHANNEL_EVENT, doc.data(), doc.size());
}

// The Seq values corvatide-dump reads back (it fails the test on a fault).
std::vector<int> dumped_seqs(const std::string &path) {
    std::vector<int> seqs;
    for (const std::string &line : dump_lines(path)) seqs.push_back(std::stoi(value_of(json_object(line), "Seq")));
    return seqs;
}

// Output paths another local user could have prepared before the reporter
// starts. None may be written to; each gives a warning naming the path.
TEST(FileReporterPlanted, RefusesWhatItDoesNotOwnOrIsNoPlainFile) {
    const bool root = geteuid() == 0;
    TempDir dir;
    // A root-owned 0600 file: what a planted link would make us append to.
    write_file(dir.file("victim"), "secret");
    chmod(dir.file("victim").c_str(), 0600);
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("link.bson").c_str()));
    write_file(dir.file("foreign.bson"), "");
    chmod(dir.file("foreign.bson").c_str(), 0666);
    if (root) {
        ASSERT_EQ(0, chown(dir.file("foreign.bson").c_str(), kNobody, kNobody));
    }
    ASSERT_EQ(0, mkfifo(dir.file("fifo.bson").c_str(), 0600));
    ASSERT_EQ(0, mkdir(dir.file("dir.bson").c_str(), 0700));
    ASSERT_EQ(0, link(dir.file("victim").c_str(), dir.file("hardlink.bson").c_str()));

    const struct {
        std::string path;
        const char *reason;  // nullptr: accepted
    } cases[] = {
        {dir.file("link.bson"), "is a symbolic link"},
        {dir.file("foreign.bson"), root ? "is owned by uid 65534, not by this process's user (uid 0)" : nullptr},
        {dir.file("fifo.bson"), "is a FIFO, not a regular file"},
        {dir.file("dir.bson"), "is a directory, not a regular file"},
        {dir.file("hardlink.bson"), "has 2 hard links"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.path);
        int rc = run_in_child([&] {
            LogCapture log;
            vorn_init_options_t options = options_for("file", tc.path.c_str());
            int init = vorn_init(&options);
            if (!tc.reason) return init == 0 ? 0 : 1;
            bool named = log.contains("Refusing log file: '" + tc.path + "' ") && log.contains(tc.reason) &&
                         log.contains("Failed to open log file '" + tc.path + "' - ignored (rc=-1)");
            if (!named) std::fprintf(stderr, "%s", log.all().c_str());
            return init == VORN_FILE_OPEN_FAILED && named ? 0 : 2;
        });
        EXPECT_EQ(0, rc);
    }
    EXPECT_EQ("secret", read_all(dir.file("victim"))) << "nothing reached the file behind a link";
}

TEST(FileReporterPlanted, CreatesItsFileForItsUserAlone) {
    TempDir dir;
    std::string path = dir.file("trace.bson");
    in_child([&] {
        umask(0);  // the mode asked for is what counts
        vorn_init_options_t options = options_for("file", path.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        EXPECT_GT(send_document(1, 64), 0);
    });
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<int>{1}, dumped_seqs(path));
}

// A file a crashed writer left with half a document at its end is cut back
// at start-up; a file that is not a sequence of documents is left alone.
TEST(FileReporterTornWrite, ATornEndIsCutOffAtStartUp) {
    TempDir dir;
    const struct {
        std::string name;
        std::string before;
        std::string kept;  // what remains of `before`
    } cases[] = {
        {"torn.bson", document(1, 50) + document(2, 60) + document(3, 200).substr(0, 11),
         document(1, 50) + document(2, 60)},
        {"torn-length.bson", document(1, 50) + std::string("\x40\x00", 2), document(1, 50)},
        {"whole.bson", document(1, 50), document(1, 50)},
        {"not-ours.log", "plain text log line\n", "plain text log line\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = dir.file(tc.name);
        write_file(path, tc.before);
        in_child([&] {
            vorn_init_options_t options = options_for("file", path.c_str());
            ASSERT_EQ(vorn_init(&options), 0);
            EXPECT_GT(send_document(9, 80), 0);
        });
        EXPECT_EQ(tc.kept + document(9, 80), read_all(path));
    }
}

// Writes cut short by the file size limit: each failing send leaves the file
// as it was, and documents sent afterwards are readable after the earlier
// ones. Needs no privilege, unlike a full disk.
TEST(FileReporterTornWrite, AWriteCutShortIsUndone) {
    TempDir dir;
    std::string path = dir.file("trace.bson");
    in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        vorn_init_options_t options = options_for("file", path.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        ASSERT_GT(send_document(1, 300), 0);
        rlimit limit = {500, RLIM_INFINITY};
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        EXPECT_EQ(-1, send_document(2, 300)) << "300 more bytes do not fit under 500";
        EXPECT_EQ(300u, read_all(path).size()) << "the torn document is gone";
        ASSERT_GT(send_document(3, 150), 0);
        EXPECT_EQ(-1, send_document(4, 100));
        limit.rlim_cur = RLIM_INFINITY;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        ASSERT_GT(send_document(5, 300), 0);
    });
    EXPECT_EQ((std::vector<int>{1, 3, 5}), dumped_seqs(path));
}

// A real full disk: a tiny tmpfs in a mount namespace of the child's own.
TEST(FileReporterTornWrite, AFullDiskLosesOnlyTheDocumentsThatDidNotFit) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir dir;
    in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        }
        std::string path = dir.file("trace.bson");
        vorn_init_options_t options = options_for("file", path.c_str());
        ASSERT_EQ(vorn_init(&options), 0);
        std::vector<int> sent;
        int seq = 0;
        for (; seq < 3; ++seq)
            if (send_document(seq, 700) > 0) sent.push_back(seq);

        // Everything else is taken: the file's last page still has room for
        // some of a document, never all of the next ones.
        std::string filler = dir.file("filler");
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        int failed = 0;
        for (int i = 0; i < 10; ++i, ++seq) {
            if (send_document(seq, 700) > 0) {
                sent.push_back(seq);
            } else {
                failed++;
            }
        }
        EXPECT_GT(failed, 0) << "the disk never filled";
        EXPECT_EQ(sent, dumped_seqs(path)) << "every complete document before the fault, nothing torn";

        unlink(filler.c_str());
        for (int i = 0; i < 3; ++i, ++seq)
            if (send_document(seq, 700) > 0) sent.push_back(seq);
        EXPECT_EQ(sent, dumped_seqs(path)) << "documents after the fault follow the earlier ones";
        EXPECT_EQ(static_cast<size_t>(3 + 10 - failed + 3), sent.size());
    });
}

}  // namespace
