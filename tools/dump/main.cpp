// corvatide-dump: prints what the file and UDP reporters wrote as JSON lines.
//
//   corvatide-dump PATH...            files of concatenated BSON documents, or
//                                     directories of one-file-per-message files
//                                     ("-" reads standard input)
//   corvatide-dump --udp PORT [--count N]
//                                     listens on 127.0.0.1:PORT (0 picks a free
//                                     port) and prints each datagram
//   corvatide-dump --folded PATH...   prints the profiling events as folded
//                                     stacks ("outer;inner samples")
//   corvatide-dump --flamegraph OUT.svg PATH...
//                                     draws them as an SVG flame graph
//
// Exit status: 0 when everything decoded, 1 when some input was corrupt or
// unreadable (the documents before the fault are still printed), 2 on usage
// errors.
#include "dump/bson_json.h"
#include "dump/profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using corvatide::dump::DecodeError;

namespace {

constexpr const char *kProgram = "corvatide-dump";

void usage(std::FILE *to) {
    std::fprintf(to,
                 "usage: %s PATH...          print BSON documents of files or per-message directories\n"
                 "       %s --udp PORT [--count N]\n"
                 "                               print each datagram received on 127.0.0.1:PORT\n"
                 "       %s --folded PATH...  print the profiling samples as folded stacks\n"
                 "       %s --flamegraph OUT.svg PATH...\n"
                 "                               draw the profiling samples as a flame graph\n",
                 kProgram, kProgram, kProgram, kProgram);
}

void print_line(std::string_view json) {
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
}

// Keeps stdout ahead of the error when both go to one terminal or file.
void report(const std::string &what) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
}

bool parse_number(const char *text, unsigned long max, unsigned long &value) {
    if (!*text) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    value = std::strtoul(text, nullptr, 10);
    return errno == 0 && value <= max;
}

// Set by --folded and --flamegraph: documents go to the folder instead of
// standard output.
corvatide::dump::ProfileFolder *g_folder = nullptr;

// Every document is checked by the decoder before the folder reads it.
bool fold_stream(std::FILE *in, const std::string &name) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    size_t at = 0;
    std::string json, error;
    while (at < bytes.size()) {
        size_t left = bytes.size() - at;
        size_t size = left < 4 ? left
                               : size_t(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                                        uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24);
        if (size < 5 || size > left || !corvatide::dump::document_to_json(&bytes[at], size, json, error)) {
            report(name + ": corrupt document at byte offset " + std::to_string(at) +
                   (error.empty() ? "" : ": " + error));
            return false;
        }
        g_folder->add_document(&bytes[at], size);
        at += size;
    }
    return true;
}

bool dump_stream(std::FILE *in, const std::string &name) {
    if (g_folder) return fold_stream(in, name);
    DecodeError error;
    if (corvatide::dump::stream_to_json(in, print_line, error)) return true;
    report(name + ": " + corvatide::dump::describe(error));
    return false;
}

bool dump_file(const fs::path &path) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in) {
        report(path.string() + ": " + std::strerror(errno));
        return false;
    }
    bool ok = dump_stream(in, path.string());
    std::fclose(in);
    return ok;
}

// The file reporter names its per-message files "<path>-<microseconds>":
// order by that number (compared as a digit string, so any length works),
// then by name; files without such a suffix come last.
struct MessageFile {
    fs::path path;
    std::string stamp;  // suffix digits without leading zeros; empty when none
    bool has_stamp;
};

MessageFile message_file(const fs::path &path) {
    std::string name = path.filename().string();
    size_t dash = name.rfind('-');
    std::string digits = dash == std::string::npos ? "" : name.substr(dash + 1);
    bool has_stamp = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!has_stamp) digits.clear();
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    return {path, digits, has_stamp};
}

bool earlier(const MessageFile &a, const MessageFile &b) {
    if (a.has_stamp != b.has_stamp) return a.has_stamp;
    if (a.stamp.size() != b.stamp.size()) return a.stamp.size() < b.stamp.size();
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.path.filename() < b.path.filename();
}

// A corrupt message file does not hide the ones after it.
bool dump_directory(const fs::path &dir) {
    std::error_code ec;
    std::vector<MessageFile> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) files.push_back(message_file(it->path()));
    }
    if (ec) {
        report(dir.string() + ": " + ec.message());
        return false;
    }
    std::sort(files.begin(), files.end(), earlier);
    bool ok = true;
    for (const auto &file : files) ok = dump_file(file.path) && ok;
    return ok;
}

bool dump_path(const std::string &arg) {
    if (arg == "-") return dump_stream(stdin, "<stdin>");
    std::error_code ec;
    if (fs::is_directory(arg, ec)) return dump_directory(arg);
    return dump_file(arg);
}

int listen_udp(unsigned port, unsigned long count) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        report(std::string("socket: ") + std::strerror(errno));
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addr_len) != 0) {
        report("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
        close(fd);
        return 1;
    }
    // Tells a caller that datagrams sent from now on are received.
    std::fprintf(stderr, "%s: listening on 127.0.0.1:%u\n", kProgram, unsigned(ntohs(addr.sin_port)));
    std::fflush(stderr);

    std::vector<uint8_t> buf(65536);  // larger than any IPv4 datagram payload
    std::string json;
    int status = 0;
    for (unsigned long received = 0; count == 0 || received < count;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            report(std::string("recv: ") + std::strerror(errno));
            status = 1;
            break;
        }
        ++received;
        DecodeError error;
        if (corvatide::dump::document_to_json(buf.data(), size_t(n), 0, json, error)) {
            print_line(json);
        } else {
            report("datagram " + std::to_string(received) + " (" + std::to_string(n) +
                   " bytes): " + corvatide::dump::describe(error));
            status = 1;
        }
        std::fflush(stdout);
    }
    close(fd);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> paths;
    bool udp = false, folded = false;
    std::string flamegraph;
    unsigned long port = 0, count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--folded") {
            folded = true;
        } else if (arg == "--flamegraph" && i + 1 < argc) {
            flamegraph = argv[++i];
        } else if ((arg == "--udp" || arg == "--count" || arg == "--flamegraph") && i + 1 == argc) {
            report("option " + arg + " needs a value");
            return 2;
        } else if (arg == "--udp") {
            udp = true;
            if (!parse_number(argv[++i], 65535, port)) {
                report(std::string("invalid port: ") + argv[i]);
                return 2;
            }
        } else if (arg == "--count") {
            if (!parse_number(argv[++i], 1ul << 31, count) || count == 0) {
                report(std::string("invalid count: ") + argv[i]);
                return 2;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            report("unknown option: " + arg);
            usage(stderr);
            return 2;
        } else {
            paths.push_back(arg);
        }
    }
    if (udp == !paths.empty() || (count && !udp) || (udp && (folded || !flamegraph.empty()))) {
        usage(stderr);
        return 2;
    }
    if (udp) return listen_udp(unsigned(port), count);

    corvatide::dump::ProfileFolder folder;
    if (folded || !flamegraph.empty()) g_folder = &folder;
    bool ok = true;
    for (const auto &path : paths) ok = dump_path(path) && ok;
    if (folded) std::fputs(corvatide::dump::folded_text(folder.stacks()).c_str(), stdout);
    if (!flamegraph.empty()) {
        std::FILE *out = std::fopen(flamegraph.c_str(), "wb");
        std::string svg = corvatide::dump::flame_graph_svg(folder.stacks(), "Corvatide profile");
        if (!out || std::fwrite(svg.data(), 1, svg.size(), out) != svg.size() || std::fclose(out) != 0) {
            report(flamegraph + ": " + std::strerror(errno));
            return 1;
        }
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
