// Another local user (nobody, through setpriv) prepares the agent's default
// paths under /tmp before the agent starts: the trusted certificates that
// would send the service key to that user's collector, and the file
// reporter's output as a link to a file only root may read. Runs as root in
// a mount namespace of its own, with a fresh /tmp, so the host's /tmp is not
// touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "lifecycle/lifecycle_fixture.h"
#include "reporter/ssl_fixture.h"
#include "support/child_process.h"
#include "support/local_collector.h"
#include "vorn/init.h"
#include "vorn/local_reporters.h"
#include "vorn/ssl_reporter.h"

namespace {

// Runs `script` with sh as nobody; its exit status.
int as_nobody(const std::string &script) {
    pid_t pid = spawn("/usr/bin/setpriv",
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script});
    return pid < 0 ? -1 : wait_exit(pid, 10000);
}

// Under the fresh /tmp, the part of the host's /tmp (kept at `host_tmp`)
// that `dir` lies in, when it does: a source or build tree checked out under
// /tmp stays where the tests look for keys and the collector.
bool keep_visible(const char *host_tmp, const std::string &dir) {
    const std::string prefix = "/tmp/";
    if (dir.compare(0, prefix.size(), prefix) != 0) return true;
    const std::string top = prefix + dir.substr(prefix.size(), dir.find('/', prefix.size()) - prefix.size());
    const std::string from = host_tmp + top.substr(4);
    return (mkdir(top.c_str(), 0755) == 0 || errno == EEXIST) &&
           mount(from.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// A private mount namespace whose /tmp is an empty tmpfs; false (with the
// reason) when the system does not allow it.
bool private_tmp(std::string *why) {
    // The host's /tmp, reachable while the fresh one hides it; /mnt is only
    // covered inside this namespace.
    const char *host_tmp = "/mnt";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/tmp", host_tmp, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=4m") != 0 || !keep_visible(host_tmp, CORVATIDE_SOURCE_DIR) ||
        !keep_visible(host_tmp, CORVATIDE_BINARY_DIR)) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

// Whether a collector reporter started with `trusted` (nullptr: the default
// path) reaches a collector whose certificate comes from the CA nobody
// planted: its calls (each carries the service key) are what it would learn.
size_t calls_reaching_the_planted_collector(const char *trusted, int *init_result, bool wait = true) {
    LocalCollector fake("unknown-localhost");
    vorn_init_options_t options = test_options("secret-token:svc");
    std::string collector = "localhost:" + std::to_string(fake.port());
    options.collector = collector.c_str();
    options.trustedpath = trusted;
    vorn_reporter_t record{};
    *init_result = vorn_reporter_init_ssl(&record, &options);
    if (*init_result != 0) return 0;
    // The reporter asks for its settings as soon as it starts.
    size_t calls = wait ? fake.wait_lines("calls.jsonl", 1).size() : 0;
    record.destroy(static_cast<vorn_reporter_ext_t *>(record.context)->context);
    return calls;
}

TEST(PlantedByAnotherUser, DefaultTrustedPathIsNotTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    in_child([] {
        std::string why;
        if (!private_tmp(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
        const std::string planted_ca = key_path("unknown-ca.pem");

        // The control: the same CA in a file only root controls is trusted,
        // and the collector learns the key. So a call is what a leak looks like.
        ASSERT_EQ(0, mkdir("/tmp/root-only", 0755));
        std::ifstream in(planted_ca, std::ios::binary);
        std::ofstream("/tmp/root-only/ca.pem", std::ios::binary) << in.rdbuf();
        int rc = -1;
        EXPECT_GE(calls_reaching_the_planted_collector("/tmp/root-only/ca.pem", &rc), 1u);
        EXPECT_EQ(0, rc);

        ASSERT_EQ(0, as_nobody("mkdir /tmp/corvatide && cp '" + planted_ca + "' /tmp/corvatide/trusted.pem"));
        LogLines log;  // the reporter's threads log too
        EXPECT_EQ(0u, calls_reaching_the_planted_collector(nullptr, &rc))
            << "the service key reached nobody's collector";
        EXPECT_EQ(0, rc) << "the system's authorities are used instead";
        EXPECT_TRUE(
            log.has("Ignoring trusted certificates file '/tmp/corvatide/trusted.pem': "
                    "'/tmp/corvatide/trusted.pem' is owned by uid 65534, not by root or uid 0"))
            << log.all();

        // An empty planted file no longer stops reporting either.
        ASSERT_EQ(0, as_nobody(": > /tmp/corvatide/trusted.pem"));
        calls_reaching_the_planted_collector(nullptr, &rc, false);
        EXPECT_EQ(0, rc);
    });
}

TEST(PlantedByAnotherUser, DefaultOutputFileLinkIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    in_child([] {
        std::string why;
        if (!private_tmp(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
        {
            std::ofstream victim("/tmp/root-secret");
            victim << "root only";
        }
        ASSERT_EQ(0, chmod("/tmp/root-secret", 0600));
        // The default output of this process is /tmp/corvatide<pid>.
        std::string output = std::string(VORN_FILE_REPORTER_DEFAULT_PATH) + std::to_string(getpid());
        ASSERT_EQ(0, as_nobody("ln -s /tmp/root-secret " + output));

        LogCapture log;
        vorn_init_options_t options = options_for("file");
        EXPECT_EQ(VORN_FILE_OPEN_FAILED, vorn_init(&options));
        EXPECT_TRUE(log.contains("Refusing log file: '" + output + "' is a symbolic link")) << log.all();
        std::ifstream victim("/tmp/root-secret");
        std::string content((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
        EXPECT_EQ("root only", content);
    });
}

// A file nobody created in advance, with every permission, is not reused.
TEST(PlantedByAnotherUser, PreparedOutputFileIsNotReused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    in_child([] {
        std::string why;
        if (!private_tmp(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
        std::string output = std::string(VORN_FILE_REPORTER_DEFAULT_PATH) + std::to_string(getpid());
        ASSERT_EQ(0, as_nobody("umask 0 && : > " + output + " && chmod 666 " + output));

        LogCapture log;
        vorn_init_options_t options = options_for("file");
        EXPECT_EQ(VORN_FILE_OPEN_FAILED, vorn_init(&options));
        // fs.protected_regular may refuse the open itself; either way the file is not ours.
        EXPECT_TRUE(log.contains("Refusing log file: '" + output + "' ")) << log.all();
        struct stat st;
        ASSERT_EQ(0, stat(output.c_str(), &st));
        EXPECT_EQ(0, st.st_size) << "nothing written to nobody's file";
    });
}

}  // namespace
