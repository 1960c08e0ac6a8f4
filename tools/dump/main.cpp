// corvatide-dump: prints what the file and UDP reporters wrote as JSON lines.
//
//   corvatide-dump PATH...            files of concatenated BSON documents, or
//                                     directories of one-file-per-message files
//                                     ("-" reads standard input)
//   corvatide-dump --udp PORT [--count N]
//                                     listens on 127.0.0.1:PORT (0 picks a free
//                                     port) and prints each datagram
//
// Exit status: 0 when everything decoded, 1 when some input was corrupt or
// unreadable (the documents before the fault are still printed), 2 on usage
// errors.
#include "dump/bson_json.h"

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
                 "                               print each datagram received on 127.0.0.1:PORT\n",
                 kProgram, kProgram);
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

bool dump_stream(std::FILE *in, const std::string &name) {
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
    bool udp = false;
    unsigned long port = 0, count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if ((arg == "--udp" || arg == "--count") && i + 1 == argc) {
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
    if (udp == !paths.empty() || (count && !udp)) {
        usage(stderr);
        return 2;
    }
    if (udp) return listen_udp(unsigned(port), count);

    bool ok = true;
    for (const auto &path : paths) ok = dump_path(path) && ok;
    std::fflush(stdout);
    return ok ? 0 : 1;
}
