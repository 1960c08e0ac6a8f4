// Runs the built corvatide-dump on files, directories and UDP datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump/bson_bytes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using bson_bytes::Bytes;
using bson_bytes::Doc;

namespace {

// The path to the built tool comes from a macro set at build time.
const char *const kDump = CORVATIDE_BINARY_DIR "/tools/dump/corvatide-dump";
// Bounds each wait for output or exit, so a hung tool fails the test instead of blocking it.
constexpr auto kTimeout = std::chrono::seconds(20);

// The tool as a child process with its stdout and stderr on pipes.
class Tool {
  public:
    explicit Tool(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null") {
        int out[2], err[2];
        int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        // Any failure to open stdin or create the pipes aborts the whole test binary.
        if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
        pid_ = spawn(kDump, args, ChildStreams{in, out[1], err[1]});
        // The parent closes its copies of the child's ends; if the write ends stayed open here,
        // reads would never see end of file.
        close(in);
        close(out[1]);
        close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Tool() {
        // status_ stays -1 until finish reaps the child, so only an unreaped child is killed and
        // waited for.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    // Reads until `stream` (0 stdout, 1 stderr) holds a complete line with
    // `needle`, or the deadline; returns that line or "".
    std::string wait_for_line(int stream, const std::string &needle) {
        auto deadline = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
            std::istringstream lines(text_[stream]);
            for (std::string line; std::getline(lines, line);)
                if (line.find(needle) != std::string::npos && !lines.eof()) return line;
            // The whole buffer is rescanned after each pump, which returns false once both pipes
            // are closed or time is up.
            if (std::chrono::steady_clock::now() > deadline || !pump(deadline)) return "";
        }
    }

    // Reads both pipes to their end and reaps the child; its exit status.
    int finish() {
        auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (pump(deadline)) {
        }
        // The loop ends on a timeout or on both pipes closing; a descriptor still open means a
        // timeout.
        if (fds_[0] >= 0 || fds_[1] >= 0) return -1;  // timed out; the destructor kills it
        int status = 0;
        waitpid(pid_, &status, 0);
        // Death by signal maps to 128 plus the signal number, so it can't pass for the tool's own
        // exit codes 0 to 2.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(text_[0]);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    const std::string &err() const { return text_[1]; }

  private:
    // One poll round; false when both pipes are closed or time is up.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        pollfd p[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds_[i] >= 0) p[n] = {fds_[i], POLLIN, 0}, which[n++] = i;
        if (n == 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A poll timeout (zero ready) or a poll error also ends pumping.
        if (left.count() <= 0 || poll(p, n, int(left.count())) <= 0) return false;
        for (int k = 0; k < n; ++k) {
            // Hangup and error also lead to a read, which then returns 0 or -1 and closes that
            // pipe.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(p[k].fd, buf, sizeof buf);
            if (got > 0) {
                text_[which[k]].append(buf, size_t(got));
            } else {
                // On end of file or a read error the descriptor is closed and set to -1, so later
                // rounds skip it.
                close(fds_[which[k]]);
                fds_[which[k]] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    // Holds the read ends of stdout [0] and stderr [1]; -1 once closed.
    int fds_[2] = {-1, -1};
    // Holds everything read so far from each stream, indexed like fds_.
    std::string text_[2];
};

class DumpTool : public ::testing::Test {
  protected:
    TempDir temp_{"corvatide-dump"};

    // Creates the parent directories, so names such as "msgs/t-1" work.
    fs::path write(const std::string &name, const Bytes &bytes) {
        fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return path;
    }

    // dir_ is declared after temp_, so temp_ is constructed first and its path is ready here.
    const fs::path dir_ = temp_.path();
};

Bytes event(int n) {
    return Doc().str("_V", "1").i32("n", n).bytes();
}
std::string event_json(int n) {
    return "{\"_V\":\"1\",\"n\":" + std::to_string(n) + "}";
}

TEST_F(DumpTool, ConcatenatedFile) {
    fs::path file = write("trace.bson", bson_bytes::concat({event(1), event(2), event(3)}));
    Tool tool({file.string()});
    EXPECT_EQ(0, tool.finish());
    EXPECT_EQ((std::vector<std::string>{event_json(1), event_json(2), event_json(3)}), tool.out_lines());
    EXPECT_EQ("", tool.err());
}

TEST_F(DumpTool, StandardInput) {
    // One stray byte follows a complete document: the document is printed, the truncation is
    // reported at the stray byte's offset, and the tool exits 1.
    fs::path file = write("trace.bson", bson_bytes::concat({event(1), {0x01}}));
    Tool tool({"-"}, file.string());
    EXPECT_EQ(1, tool.finish());
    EXPECT_EQ((std::vector<std::string>{event_json(1)}), tool.out_lines());
    EXPECT_NE(std::string::npos, tool.err().find("<stdin>: corrupt document at byte offset " +
                                                 std::to_string(event(1).size()) + ": truncated: 1 bytes remain"))
        << tool.err();
}

TEST_F(DumpTool, TruncatedFilePrintsWhatCameBeforeAndNamesTheOffset) {
    Bytes whole = bson_bytes::concat({event(1), event(2), event(3)});
    // Drops the last 4 bytes, so only the third event is incomplete.
    Bytes cut(whole.begin(), whole.end() - 4);
    fs::path file = write("trace.bson", cut);
    Tool tool({file.string()});
    EXPECT_EQ(1, tool.finish());
    EXPECT_EQ((std::vector<std::string>{event_json(1), event_json(2)}), tool.out_lines());
    // The third document begins after two events of equal size.
    size_t third = 2 * event(1).size();
    EXPECT_EQ("corvatide-dump: " + file.string() + ": corrupt document at byte offset " + std::to_string(third) +
                  ": truncated: document size " + std::to_string(event(3).size()) + " but only " +
                  std::to_string(event(3).size() - 4) + " bytes remain\n",
              tool.err());
}

TEST_F(DumpTool, DirectoryInMessageOrder) {
    // Numeric order of the suffix, not name order; ties by name; files
    // without a numeric suffix last.
    write("msgs/trace-100", event(100));
    write("msgs/trace-9", event(9));
    write("msgs/trace-0010", event(10));
    write("msgs/b-9", event(92));
    write("msgs/notes", event(0));
    write("msgs/trace-123456789012345678901234567890", event(999));
    fs::create_directory(dir_ / "msgs/sub-1");  // not a file: skipped
    Tool tool({(dir_ / "msgs").string()});
    EXPECT_EQ(0, tool.finish()) << tool.err();
    // b-9 comes before trace-9 because both have suffix 9 and b-9 sorts first by name. 0010 sorts
    // as 10. The 30-digit suffix still sorts after 100, and notes has no numeric suffix and comes
    // last.
    EXPECT_EQ((std::vector<std::string>{event_json(92), event_json(9), event_json(10), event_json(100), event_json(999),
                                        event_json(0)}),
              tool.out_lines());
}

TEST_F(DumpTool, CorruptMessageFileDoesNotHideTheOthers) {
    write("msgs/t-1", event(1));
    Bytes bad = event(2);
    // Overwrites the final zero, so only this file is corrupt.
    bad.back() = 0x7F;
    write("msgs/t-2", bad);
    write("msgs/t-3", event(3));
    Tool tool({(dir_ / "msgs").string()});
    EXPECT_EQ(1, tool.finish());
    EXPECT_EQ((std::vector<std::string>{event_json(1), event_json(3)}), tool.out_lines());
    EXPECT_NE(std::string::npos, tool.err().find("t-2: corrupt document at byte offset 0: document does not end with "
                                                 "a zero byte (at byte offset " +
                                                 std::to_string(bad.size() - 1) + ")"))
        << tool.err();
}

TEST_F(DumpTool, UsageErrorsAndMissingFiles) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    // Usage errors exit 2 and a missing input exits 1 with the system's error text; port 0 is
    // accepted while count 0 is not.
    const Case cases[] = {
        {{}, 2, "usage:"},
        {{"--udp"}, 2, "option --udp needs a value"},
        {{"--udp", "65536"}, 2, "invalid port: 65536"},
        {{"--udp", "x1"}, 2, "invalid port: x1"},
        {{"--udp", "0", "--count", "0"}, 2, "invalid count: 0"},
        {{"--udp", "0", "file"}, 2, "usage:"},
        {{"--bogus"}, 2, "unknown option: --bogus"},
        {{"/nonexistent/trace.bson"}, 1, "/nonexistent/trace.bson: No such file or directory"},
    };
    for (const auto &c : cases) {
        Tool tool(c.args);
        EXPECT_EQ(c.status, tool.finish());
        EXPECT_NE(std::string::npos, tool.err().find(c.err)) << tool.err();
    }
}

class Sender {
  public:
    explicit Sender(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting the UDP socket fixes its destination so plain send can be used; no handshake
        // takes place.
        EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to));
    }
    ~Sender() { close(fd_); }
    // A datagram is sent whole or not at all, so the full size is expected.
    void send(const Bytes &b) { EXPECT_EQ(ssize_t(b.size()), ::send(fd_, b.data(), b.size(), 0)); }

  private:
    int fd_;
};

int listening_port(Tool &tool) {
    // The tool prints the listening address on stderr; with --udp 0 the port is read from that
    // line, after its last colon.
    std::string line = tool.wait_for_line(1, "listening on 127.0.0.1:");
    EXPECT_NE("", line) << tool.err();
    // Yields 0 when no line appeared, which the callers' ASSERT_GT catches.
    return line.empty() ? 0 : std::atoi(line.c_str() + line.rfind(':') + 1);
}

TEST(DumpUdp, PrintsEachDatagramAndStopsAfterCount) {
    Tool tool({"--udp", "0", "--count", "3"});
    int port = listening_port(tool);
    ASSERT_GT(port, 0);
    Sender sender(port);
    // A 60000-byte string makes a large datagram that stays below the largest IPv4 UDP payload.
    Bytes big = Doc().str("blob", std::string(60000, 'x')).bytes();
    sender.send(event(1));
    // This datagram fails to decode but still counts toward the 3, and its error makes the exit
    // status 1.
    sender.send({0x05, 0x00});  // too short to be a document
    sender.send(big);
    EXPECT_EQ(1, tool.finish());
    auto lines = tool.out_lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(event_json(1), lines[0]);
    EXPECT_EQ("{\"blob\":\"" + std::string(60000, 'x') + "\"}", lines[1]);
    EXPECT_NE(std::string::npos, tool.err().find("datagram 2 (2 bytes): corrupt document at byte offset 0: truncated"))
        << tool.err();
}

TEST(DumpUdp, FlushesEachLineWhileListening) {
    // Without --count the tool keeps listening; the destructor kills it at the end.
    Tool tool({"--udp", "0"});
    int port = listening_port(tool);
    ASSERT_GT(port, 0);
    Sender sender(port);
    sender.send(event(7));
    // Each line must show up before the next datagram is sent, so output can't be held back until
    // exit.
    EXPECT_EQ(event_json(7), tool.wait_for_line(0, "\"n\":7"));
    sender.send(event(8));
    EXPECT_EQ(event_json(8), tool.wait_for_line(0, "\"n\":8"));
}

}  // namespace
