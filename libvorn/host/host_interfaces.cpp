/* Network interface probes: physical interfaces, their MAC and IP addresses. */
#define VORN_LOG_UNIT "reporter/ssl"
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host_id.h"
#include "vorn/debug.h"

namespace corvatide {

namespace {

/* The interface list, released on every way out. */
class InterfaceList {
  public:
    // Members are initialised in declaration order, so list_ is set to null before getifaddrs
    // writes it here. If ok_ were declared first, the null default would overwrite the fetched
    // list. Only a successful getifaddrs makes the destructor free.
    InterfaceList() : ok_(getifaddrs(&list_) == 0) {}
    ~InterfaceList() {
        if (ok_) freeifaddrs(list_);
    }
    InterfaceList(const InterfaceList &) = delete;
    InterfaceList &operator=(const InterfaceList &) = delete;
    bool ok() const { return ok_; }
    const struct ifaddrs *get() const { return list_; }

  private:
    struct ifaddrs *list_ = nullptr;
    bool ok_;
};

bool isIpFamily(int family) {
    return family == AF_INET || family == AF_INET6;
}

}  // namespace

// Six bytes, each as two lowercase hex digits, joined by five colons: 12 + 5 = 17 characters plus
// the NUL fill the 18-byte buffer exactly, e.g. 0a:1b:2c:3d:4e:5f.
std::string formatMacAddress(const unsigned char bytes[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

// Reads the /sys/class/net/<name> link, which sysfs points into the device tree; a target
// containing "/virtual/" marks a software interface. A missing or unreadable link counts as
// physical, so an interface is dropped only on positive evidence.
bool HostProbes::isPhysicalInterface(const std::string &name) const {
    std::string link = path("/sys/class/net/") + name;
    char target[200];
    // Reads at most 199 bytes, so the NUL written below always fits; readlink itself writes no
    // terminator.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "No such file: %s", link.c_str());
        return true;
    }
    target[n] = '\0';
    if (std::strstr(target, "/virtual/")) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Virtual interface: %s", name.c_str());
        return false;
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Physical interface: %s", name.c_str());
    return true;
}

// getifaddrs yields one entry per address, so an interface with both IPv4 and IPv6 appears more
// than once. The set keeps each name once, in ascending order. Only names with an IPv4 or IPv6
// address count, never "lo".
std::set<std::string> HostProbes::interfacesWithIpAddresses(const struct ifaddrs *list) const {
    std::set<std::string> names;
    for (const struct ifaddrs *i = list; i; i = i->ifa_next) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Interface detected: %s", i->ifa_name);
        if (!i->ifa_addr) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "No network address for this interface. Skipping.");
        } else if (std::strcmp(i->ifa_name, "lo") == 0) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Skipping loopback interface.");
        } else if (i->ifa_addr->sa_family == AF_PPPOX) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Skipping point-to-point interface.");
        } else if (!isIpFamily(i->ifa_addr->sa_family)) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Interface not of IP protocol family. Skipping.");
        } else if (names.insert(i->ifa_name).second) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Adding Interface to list.");
        } else {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Interface already in list.");
        }
    }
    return names;
}

int HostProbes::getMACList(std::set<std::string> &macs) const {
    std::set<std::string> names;
    {
        // Cleared so that a stale value from an earlier call is not reported if getifaddrs fails
        // without setting one.
        errno = 0;
        InterfaceList list;
        if (!list.ok()) {
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "getifaddrs(): %s", std::strerror(errno));
            return 0;
        }
        // The names are copied into strings, so they outlive the list, which is freed at the end
        // of this block before any socket is opened.
        names = interfacesWithIpAddresses(list.get());
    }  // freeifaddrs reports no error: nothing to log for the release

    // The socket only serves as a handle for the interface ioctl; it never connects.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "socket(): %s", std::strerror(errno));
        return 0;
    }
    // count rises once per physical interface read, even when its MAC is already in macs. For
    // example, two interfaces that share one address give 2 with one set entry.
    int count = 0;
    for (const std::string &name : names) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Processing interface: %s", name.c_str());
        if (!isPhysicalInterface(name)) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Skipping virtual interface: %s", name.c_str());
            continue;
        }
        struct ifreq req;
        std::memset(&req, 0, sizeof req);
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());  // cut to IFNAMSIZ with its NUL
        // SIOCGIFHWADDR fills ifr_hwaddr, whose first six sa_data bytes are taken as the MAC. One
        // failing interface ends the probe with 0, and MACs inserted before it stay in macs.
        if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "ioctl() on %s: %s", name.c_str(),
                          std::strerror(errno));
            close(fd);
            return 0;
        }
        std::string mac = formatMacAddress(reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data));
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "MAC address: %s", mac.c_str());
        macs.insert(mac);
        ++count;
    }
    close(fd);
    return count;
}

// Unlike the MAC probe, this keeps duplicates and the list's own order, and it checks sysfs once
// per address entry. Entries of other families, such as link-layer ones, pass the name filters but
// add nothing.
std::vector<std::string> HostProbes::physicalIpAddresses(const struct ifaddrs *list) const {
    std::vector<std::string> addresses;
    for (const struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "No network address for this interface");
            continue;
        }
        int family = i->ifa_addr->sa_family;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Interface detected: %s (family: %d)", i->ifa_name, family);
        if (std::strcmp(i->ifa_name, "lo") == 0) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Skipping local interface: %s", i->ifa_name);
            continue;
        }
        if (!isPhysicalInterface(i->ifa_name)) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Skipping virtual interface: %s", i->ifa_name);
            continue;
        }
        if (family == AF_INET) {
            char text[17];
            const auto *in = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Valid IPv4 interface: %s", text);
                addresses.push_back(text);
            }
        } else if (family == AF_INET6) {
            // 47 bytes cover INET6_ADDRSTRLEN (46), enough even for an IPv6 text form with an IPv4
            // tail.
            char text[47];
            const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(i->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) {
                VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Valid IPv6 interface: %s", text);
                addresses.push_back(text);
            }
        }
    }
    return addresses;
}

// When the list cannot be read, no "IPAddresses" entry is written at all, not even an empty array.
// Otherwise the addresses go under the keys "0", "1", and so on, as BSON arrays require, and
// finish_object closes the array.
void HostProbes::append_ip_addresses(vorn_bson_buffer *b) const {
    InterfaceList list;
    if (!list.ok()) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Could not retrieve IP addresses");
        return;
    }
    std::vector<std::string> addresses = physicalIpAddresses(list.get());
    vorn_bson_append_start_array(b, "IPAddresses");
    char key[12];
    for (size_t i = 0; i < addresses.size(); ++i) {
        vorn_bson_numstr(key, static_cast<int>(i));
        vorn_bson_append_string(b, key, addresses[i].c_str());
    }
    vorn_bson_append_finish_object(b);
}

}  // namespace corvatide
