/* Host identification: who is reporting. Probes the host name, process id,
 * cloud instance and zone, container, platform dyno, app-service instance,
 * MAC addresses, IP addresses and distribution. Every probe degrades to an
 * empty value (or "Unknown" for the distribution) and never fails the caller. */
#ifndef VORN_REPORTER_HOST_ID_H
#define VORN_REPORTER_HOST_ID_H

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorn/bson.h"

struct ifaddrs;

namespace corvatide {

/* The identity sent with every collector call: the fields of the collector
 * protocol's HostID, in its order, for the collector reporter to copy. */
struct HostIdentity {
    std::string hostname;
    std::vector<std::string> OBSOLETE_ip_addresses; /* never filled */
    std::string OBSOLETE_uuid;                      /* never filled */
    int32_t pid = 0;
    std::string ec2InstanceID;
    std::string ec2AvailabilityZone;
    std::string dockerContainerID;
    std::vector<std::string> macAddresses; /* ascending */
    std::string herokuDynoID;
    std::string azAppServiceInstanceID;
};

struct HostProbeOptions {
    /* The cloud instance-metadata endpoint: a link-local address on the
     * clouds that have one. Numeric IPv4 only: no name lookup can stall us. */
    std::string metadata_address = "169.254.169.254";
    uint16_t metadata_port = 80;
    /* ec2_metadata_timeout: bounds opening each metadata request. */
    int metadata_timeout_ms = 1000;
    /* TESTS ONLY: prefix for every /proc, /sys and /etc path the probes
     * read, so that tests can serve fixture trees. Empty in production. */
    std::string test_only_root;
};

/* Each read of a metadata body waits at most this long. */
constexpr int kMetadataReadTimeoutMs = 500;

/* The probes with their per-process caches. One instance per collector
 * reporter; every method may be called from any thread. */
class HostProbes {
  public:
    explicit HostProbes(HostProbeOptions options = HostProbeOptions());

    /* Refreshes `id` in place. The caller holds the identity lock that guards
     * `id`; the cache locks are taken inside it (identity before caches).
     * `starting`: the refresh of a reporter's start, which in a forked
     * process takes the MAC list its parent found less than a minute ago
     * instead of asking the kernel again. */
    void refreshHostId(HostIdentity &id, bool starting = false);

    /* Cached values, each computed on first use under its own lock. */
    std::string getAWSInstanceId();
    std::string getAWSInstanceZone();
    std::string getContainerId();
    std::string getDynoId();
    std::string getAzureInstanceID();
    /* Computed again while it is empty (a release file that gave no line). */
    std::string getDistro();

    /* Fills `macs` with the MAC addresses of physical interfaces; returns how
     * many were added, 0 on any failure. */
    int getMACList(std::set<std::string> &macs) const;
    bool isPhysicalInterface(const std::string &name) const;

    /* Entries of the metrics message: "IPAddresses" (array) and "Distro". */
    void append_ip_addresses(vorn_bson_buffer *b) const;
    void append_distro(vorn_bson_buffer *b);

    /* The steps of the interface probes over a given interface list; public
     * so that tests can hand in lists of their own. */
    std::set<std::string> interfacesWithIpAddresses(const struct ifaddrs *list) const;
    std::vector<std::string> physicalIpAddresses(const struct ifaddrs *list) const;

  private:
    struct CachedValue {
        std::mutex lock;
        bool computed = false; /* the original's "uninitialized" */
        std::string value;
    };
    /* `name` keys the value in what a forked child inherits. */
    template <typename Probe>
    std::string cached(CachedValue &cache, const char *name, Probe probe);

    std::string fetchMetadata(const char *path, const char *what);
    /* The MAC addresses for a refresh, ascending: the parent's when
     * `starting` allows it, else probed (and kept for this process's
     * children). Empty on failure. */
    std::vector<std::string> macAddresses(bool starting);
    std::string path(const char *absolute) const { return options_.test_only_root + absolute; }

    const HostProbeOptions options_;
    CachedValue instance_id_, zone_, container_id_, dyno_id_, azure_instance_id_;
    std::mutex distro_lock_;
    std::string distro_; /* guarded by distro_lock_ */
};

/* The probes that only read files, exposed for their tests. */
std::string readContainerId(const std::string &cgroup_path);
std::string readDistro(const std::string &root);
std::string formatMacAddress(const unsigned char bytes[6]);

}  // namespace corvatide

#endif
