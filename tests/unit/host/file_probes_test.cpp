// Probes that read files or the environment: container id, distribution,
// dyno and app-service ids. Fixture trees stand in for /proc and /etc.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "host/host_id.h"
#include "host_id_test_support.h"
#include "support/temp_dir.h"

using corvatide::HostProbeOptions;
using corvatide::HostProbes;
using host_id_test::fixture;

namespace {

HostProbeOptions rootedAt(const std::string &root) {
    HostProbeOptions o;
    o.metadata_address = "127.0.0.1";
    o.metadata_port = 1;  // nothing listens on port 1: never the real endpoint
    o.test_only_root = root;
    return o;
}

}  // namespace

class ContainerId : public host_id_test::WithLog {};

TEST_F(ContainerId, FromCgroupLines) {
    struct Case {
        const char *fixture;
        const char *id;
    } cases[] = {
        {"docker", "3f4e5d6c7b8a99887766554433221100ffeeddccbbaa00112233445566778899"},
        {"kubepods", "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {"ecs", "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"},
        // The first container line's 64-character piece is not hexadecimal:
        // that line is dropped (with the good id after it) and the search goes on.
        {"bad_hex_first", "3f4e5d6c7b8a99887766554433221100ffeeddccbbaa00112233445566778899"},
        {"none", ""},
    };
    for (const Case &c : cases) {
        HostProbes probes(rootedAt(fixture("cgroup/") + c.fixture));
        EXPECT_EQ(c.id, probes.getContainerId()) << c.fixture;
    }
    EXPECT_EQ(1, logged("Failed docker ID retrieval: not found in " + fixture("cgroup/none/proc/self/cgroup")));
}

TEST_F(ContainerId, MissingFileGivesAnEmptyIdOnce) {
    HostProbes probes(rootedAt("/nonexistent-corvatide-root"));
    EXPECT_EQ("", probes.getContainerId());
    EXPECT_EQ("", probes.getContainerId());
    EXPECT_EQ(1, logged("Failed docker ID retrieval: fopen(): No such file or directory"));
}

TEST(Distro, FirstReleaseFileThatOpensDecides) {
    struct Case {
        const char *fixture;
        const char *distro;
    } cases[] = {
        {"redhat", "CentOS Linux release 7.9.2009 (Core)"},
        {"amazon", "Amzn Linux 2"},
        {"amazon_four_fields", "Amzn Linux unknown"},
        {"lsb", "Ubuntu 20.04.6 LTS"},
        {"lsb_without_description", "Ubuntu unknown"},
        {"debian", "Debian 12.5"},
        {"suse", "SUSE Linux Enterprise Server 12 (x86_64)"},
        {"gentoo", "Gentoo Base System release 2.14"},
        {"alpine", "Alpine 3.19.1"},
        {"issue", "Some Linux \\n \\l"},
        {"does-not-exist", "Unknown"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.distro, corvatide::readDistro(fixture("distro/") + c.fixture)) << c.fixture;
    // Only the first 99 characters of a line are read.
    EXPECT_EQ("Slackware 15.0 " + std::string(84, 'x'), corvatide::readDistro(fixture("distro/slackware_long")));
}

TEST(Distro, AnEmptyAnswerIsAskedAgainAndAnswersAreKept) {
    TempDir dir("corvatide-distro");
    const std::string &root = dir.path();
    mkdir((root + "/etc").c_str(), 0700);
    write_file(root + "/etc/debian_version", "");  // opens, but has no line

    HostProbes probes(rootedAt(root));
    EXPECT_EQ("", probes.getDistro());
    write_file(root + "/etc/debian_version", "13.1\n");
    EXPECT_EQ("Debian 13.1", probes.getDistro());
    write_file(root + "/etc/debian_version", "14\n");
    EXPECT_EQ("Debian 13.1", probes.getDistro());

    host_id_test::WrittenDocument doc([&](vorn_bson_buffer *b) { probes.append_distro(b); });
    vorn_bson_iterator it;
    ASSERT_EQ(VORN_BSON_STRING, doc.find("Distro", &it));
    EXPECT_STREQ("Debian 13.1", vorn_bson_iterator_string(&it));
}

class PlatformIds : public host_id_test::WithLog {};

TEST_F(PlatformIds, FromTheEnvironmentOnce) {
    setenv("DYNO", "web.1", 1);
    unsetenv("WEBSITE_INSTANCE_ID");
    HostProbes probes(rootedAt("/nonexistent-corvatide-root"));
    EXPECT_EQ("web.1", probes.getDynoId());
    EXPECT_EQ("", probes.getAzureInstanceID());

    // Computed once: later changes to the environment are not seen.
    setenv("WEBSITE_INSTANCE_ID", "a1b2c3", 1);
    unsetenv("DYNO");
    EXPECT_EQ("web.1", probes.getDynoId());
    EXPECT_EQ("", probes.getAzureInstanceID());
    EXPECT_EQ(1, logged("DYNO is set"));
    EXPECT_EQ(1, logged("WEBSITE_INSTANCE_ID is not set"));

    HostProbes fresh(rootedAt("/nonexistent-corvatide-root"));
    EXPECT_EQ("", fresh.getDynoId());
    EXPECT_EQ("a1b2c3", fresh.getAzureInstanceID());
    EXPECT_EQ(1, logged("DYNO is not set"));
    EXPECT_EQ(1, logged("WEBSITE_INSTANCE_ID is set"));
    unsetenv("WEBSITE_INSTANCE_ID");
}

// A forked child (a php-fpm worker) takes what its parent's probes found
// instead of probing again; a process never takes its own earlier answers
// for a new set of probes, nor a parent's found under other options.
TEST(HostSnapshot, AForkedChildTakesItsParentsAnswers) {
    TempDir root;
    const std::string id_a(64, 'a'), id_b(64, 'b');
    auto write_host = [&](const std::string &id, const std::string &version) {
        mkdir(root.file("proc").c_str(), 0755);
        mkdir(root.file("proc/self").c_str(), 0755);
        mkdir(root.file("etc").c_str(), 0755);
        write_file(root.file("proc/self/cgroup"), "1:name=systemd:/docker/" + id + "\n");
        write_file(root.file("etc/debian_version"), version + "\n");
    };
    write_host(id_a, "12.1");
    {
        HostProbes parent(rootedAt(root.path()));
        ASSERT_EQ(id_a, parent.getContainerId());
        ASSERT_EQ("Debian 12.1", parent.getDistro());
    }
    write_host(id_b, "13.0");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HostProbes same(rootedAt(root.path()));
        HostProbes elsewhere(rootedAt(fixture("cgroup/none")));
        bool ok =
            same.getContainerId() == id_a && same.getDistro() == "Debian 12.1" && elsewhere.getContainerId().empty();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not get its parent's answers";

    HostProbes again(rootedAt(root.path()));
    EXPECT_EQ(id_b, again.getContainerId());
    EXPECT_EQ("Debian 13.0", again.getDistro());
}
