// Interface probes over hand-made interface lists and a fake /sys/class/net,
// plus the whole refresh on this machine's real interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <regex>

#include "host/host_id.h"
#include "host_id_test_support.h"
#include "support/metadata_server.h"
#include "support/temp_dir.h"

using corvatide::HostIdentity;
using corvatide::HostProbeOptions;
using corvatide::HostProbes;
using host_id_test::fixture;

namespace {

// Every probe built from these options resolves its file paths under the fixtures directory. The
// metadata endpoint is a loopback port, and the 200 ms time-out keeps any metadata attempt short,
// including the one a whole refresh makes.
HostProbeOptions withFakeSys() {
    HostProbeOptions o;
    o.metadata_address = "127.0.0.1";
    o.metadata_port = 1;  // nothing listens on port 1: never the real endpoint
    o.metadata_timeout_ms = 200;
    // The probes join this root with absolute paths such as /sys/class/net/<name>. That is why the
    // expected log text below is built as fixture("/sys/class/net/wlan0").
    o.test_only_root = fixture("");
    return o;
}

// Builds an ifaddrs chain the way getifaddrs hands it out.
class InterfaceListBuilder {
  public:
    // Each Entry owns its name and address storage, so ifa_name and ifa_addr point into the same
    // list node. A negative family leaves ifa_addr null. A family other than AF_INET or AF_INET6,
    // such as AF_PACKET or 24, gets only its family field set.
    InterfaceListBuilder &add(const char *name, int family, const char *address = nullptr) {
        entries_.emplace_back();
        Entry &e = entries_.back();
        e.name = name;
        // Zeroing first means the unused bytes of the address are 0 when only the family, or no
        // address text, is given.
        std::memset(&e.addr, 0, sizeof e.addr);
        e.addr.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET && address)
            inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in *>(&e.addr)->sin_addr);
        if (family == AF_INET6 && address)
            inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6 *>(&e.addr)->sin6_addr);
        // The zeroed ifaddrs also leaves ifa_next null, so the newest entry always ends the chain.
        std::memset(&e.ifa, 0, sizeof e.ifa);
        e.ifa.ifa_name = const_cast<char *>(e.name.c_str());
        e.ifa.ifa_addr = family < 0 ? nullptr : reinterpret_cast<sockaddr *>(&e.addr);
        // The entry before the new one is linked to it. std::list never moves its nodes, so links
        // made earlier stay valid as more entries are added.
        if (entries_.size() > 1) std::prev(entries_.end(), 2)->ifa.ifa_next = &e.ifa;
        return *this;
    }
    // The head of the chain, or null when nothing was added.
    const ifaddrs *get() const { return entries_.empty() ? nullptr : &entries_.front().ifa; }

  private:
    struct Entry {
        std::string name;
        sockaddr_storage addr;
        ifaddrs ifa;
    };
    std::list<Entry> entries_;  // stable addresses for the links
};

// A negative family makes add leave ifa_addr null: an interface entry with no address at all.
constexpr int kNoAddress = -1;

// One entry for each case the probes take or skip. There is a loopback, eth0 three times (a packet
// entry plus IPv4 and IPv6), docker0, ppp0 with family 24, and tun0 without an address.
InterfaceListBuilder typicalHost() {
    InterfaceListBuilder list;
    list.add("lo", AF_INET, "127.0.0.1")
        .add("eth0", AF_PACKET)
        .add("eth0", AF_INET, "10.1.2.3")
        .add("eth0", AF_INET6, "fe80::1")
        .add("docker0", AF_INET, "172.17.0.1")
        .add("ppp0", 24)
        .add("tun0", kNoAddress)
        .add("wlan0", AF_INET, "192.168.1.20");  // no /sys/class/net entry: counts as physical
    return list;
}

}  // namespace

class Interfaces : public host_id_test::WithLog {};

// The fake /sys/class/net decides each name. An entry pointing into the virtual device tree makes
// the interface virtual. A missing entry logs "No such file" and counts as physical.
TEST_F(Interfaces, PhysicalUnlessTheSysEntryPointsIntoVirtual) {
    HostProbes probes(withFakeSys());
    EXPECT_TRUE(probes.isPhysicalInterface("eth0"));
    EXPECT_FALSE(probes.isPhysicalInterface("docker0"));
    EXPECT_FALSE(probes.isPhysicalInterface("lo"));
    EXPECT_TRUE(probes.isPhysicalInterface("wlan0"));
    EXPECT_EQ(1, logged("No such file: " + fixture("/sys/class/net/wlan0")));
    EXPECT_EQ(1, logged("Virtual interface: docker0"));
    EXPECT_EQ(1, logged("Physical interface: eth0"));
}

// Each skip reason is logged exactly once. lo is the loopback, ppp0 is the point-to-point skip,
// tun0 has no address, eth0's packet entry is not IP, and eth0's second IP entry is a duplicate.
// docker0 stays a candidate even though it is virtual.
TEST_F(Interfaces, MacCandidatesAreNamesWithAnIpAddressBesidesLoopback) {
    HostProbes probes(withFakeSys());
    auto list = typicalHost();
    // A std::set is compared, so the order of the list does not matter here.
    EXPECT_EQ((std::set<std::string>{"docker0", "eth0", "wlan0"}), probes.interfacesWithIpAddresses(list.get()));
    EXPECT_EQ(1, logged("Skipping loopback interface."));
    EXPECT_EQ(1, logged("Skipping point-to-point interface."));
    EXPECT_EQ(1, logged("No network address for this interface. Skipping."));
    EXPECT_EQ(1, logged("Interface not of IP protocol family. Skipping."));  // eth0's packet entry
    EXPECT_EQ(1, logged("Interface already in list."));
}

// The vector keeps list order: eth0's IPv4 then IPv6, then wlan0, which counts as physical because
// it has no sys entry. lo and docker0 are dropped.
TEST_F(Interfaces, IpAddressesOfPhysicalInterfaces) {
    HostProbes probes(withFakeSys());
    auto list = typicalHost();
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "fe80::1", "192.168.1.20"}),
              probes.physicalIpAddresses(list.get()));
    EXPECT_EQ(1, logged("Skipping local interface: lo"));
    EXPECT_EQ(1, logged("Skipping virtual interface: docker0"));
    EXPECT_EQ(1, logged("Valid IPv6 interface: fe80::1"));
}

// Each byte becomes two lowercase hex digits, joined by colons; for example 0x0a becomes "0a".
TEST(MacAddress, Text) {
    const unsigned char bytes[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    EXPECT_EQ("0a:1b:2c:3d:4e:5f", corvatide::formatMacAddress(bytes));
}

TEST(MachineInterfaces, RealInterfacesGiveWellFormedMacsAndAnIpArray) {
    // Whatever this machine has (only loopback in an isolated test run).
    HostProbes probes{HostProbeOptions(withFakeSys())};
    std::set<std::string> macs;
    // The returned count must match the number of distinct MACs placed in the set.
    int count = probes.getMACList(macs);
    EXPECT_EQ(static_cast<int>(macs.size()), count);
    for (const std::string &mac : macs)
        EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << mac;

    // The IP array uses keys "0", "1", ... in order, and never holds the loopback address.
    host_id_test::WrittenDocument doc([&](vorn_bson_buffer *b) { probes.append_ip_addresses(b); });
    vorn_bson_iterator it, sub;
    ASSERT_EQ(VORN_BSON_ARRAY, doc.find("IPAddresses", &it));
    vorn_bson_iterator_subiterator(&it, &sub);
    for (int i = 0; vorn_bson_iterator_next(&sub); ++i) {
        EXPECT_EQ(std::to_string(i), vorn_bson_iterator_key(&sub));
        EXPECT_NE("127.0.0.1", std::string(vorn_bson_iterator_string(&sub)));
    }
}

TEST(MachineInterfaces, EveryInterfaceVirtualMeansNoMacs) {
    // A fake /sys/class/net where each of this machine's interfaces is virtual.
    TempDir dir("corvatide-sys");
    std::string net = dir.file("sys/class/net");
    std::filesystem::create_directories(net);
    ifaddrs *real = nullptr;
    ASSERT_EQ(0, getifaddrs(&real));
    // getifaddrs lists a name once per address family. Repeated symlinks for the same name fail,
    // and that failure is ignored. The target need not exist; only its path into devices/virtual
    // matters.
    for (ifaddrs *i = real; i; i = i->ifa_next)
        (void)!symlink("../../devices/virtual/net/x", (net + "/" + i->ifa_name).c_str());
    freeifaddrs(real);

    HostProbeOptions o = withFakeSys();
    // The root moves to the temp tree, so only the symlinks above decide whether an interface is
    // physical.
    o.test_only_root = dir.path();
    HostProbes probes(o);
    std::set<std::string> macs;
    EXPECT_EQ(0, probes.getMACList(macs));
    EXPECT_TRUE(macs.empty());
}

class Refresh : public host_id_test::WithLog {};

// The server answers only the instance-id path; the zone path gets its default 404. Probes that
// come back empty leave the previous field values in place, while the MAC list is replaced.
TEST_F(Refresh, FillsTheIdentityAndKeepsOldValuesForEmptyProbes) {
    MetadataServer server({{"/latest/meta-data/instance-id", {200, "i-42\n", false}}});
    ASSERT_TRUE(server.ok());
    HostProbeOptions o;
    o.metadata_address = "127.0.0.1";
    o.metadata_port = server.port();
    o.test_only_root = fixture("cgroup/docker");
    setenv("DYNO", "worker.3", 1);
    unsetenv("WEBSITE_INSTANCE_ID");
    HostProbes probes(o);

    HostIdentity id;
    id.ec2AvailabilityZone = "zone-from-before";  // the zone answers 404: kept
    id.azAppServiceInstanceID = "az-from-before";
    id.macAddresses = {"stale"};
    probes.refreshHostId(id);
    // DYNO has already been read by now. Unsetting it keeps it out of later tests.
    unsetenv("DYNO");

    // The zeroed buffer and the size minus one keep the name terminated even if gethostname
    // truncates it.
    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);
    EXPECT_EQ(hostname, id.hostname);
    EXPECT_EQ(getpid(), id.pid);
    EXPECT_EQ("i-42", id.ec2InstanceID);
    EXPECT_EQ("zone-from-before", id.ec2AvailabilityZone);
    EXPECT_EQ("3f4e5d6c7b8a99887766554433221100ffeeddccbbaa00112233445566778899", id.dockerContainerID);
    EXPECT_EQ("worker.3", id.herokuDynoID);
    EXPECT_EQ("az-from-before", id.azAppServiceInstanceID);
    EXPECT_TRUE(std::is_sorted(id.macAddresses.begin(), id.macAddresses.end()));
    EXPECT_EQ(id.macAddresses.end(), std::find(id.macAddresses.begin(), id.macAddresses.end(), "stale"));
    EXPECT_TRUE(id.OBSOLETE_ip_addresses.empty());
    EXPECT_TRUE(id.OBSOLETE_uuid.empty());
    EXPECT_EQ(1, logged("------ refreshHostId begin ------"));
    EXPECT_EQ(1, logged("EC2InstanceID: i-42"));
    // The empty zone is still logged, with nothing after the colon.
    EXPECT_EQ(1, logged("EC2AvailabilityZone: "));
    EXPECT_EQ(1, logged("------ refreshHostId end ------"));

    // The next refresh asks the endpoint nothing more.
    int connections = server.connections();
    // All answers are cached, so no new connection is made and the id is unchanged.
    probes.refreshHostId(id);
    EXPECT_EQ(connections, server.connections());
    EXPECT_EQ("i-42", id.ec2InstanceID);
}
