#define VORN_LOG_UNIT "reporter/ssl"
#include "host/host_id.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/metadata_http_private.h"
#include "vorn/debug.h"

namespace corvatide {

namespace {

constexpr int kCgroupLineSize = 300; /* lines of up to 299 characters */
constexpr int kDistroLineSize = 100; /* first lines of up to 99 characters */
constexpr size_t kContainerIdLength = 64;

void dropTrailingNewline(char *line) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

bool isContainerLine(const char *line) {
    return std::strstr(line, "/docker/") || std::strstr(line, "/docker.service/") || std::strstr(line, "/ecs/") ||
           std::strstr(line, "/kubepods/");
}

bool isHex(const std::string &s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

/* The first piece of exactly 64 characters decides: an id, or nothing. */
std::string containerIdInLine(const std::string &line) {
    size_t start = 0;
    for (;;) {
        size_t end = line.find('/', start);
        std::string piece = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.size() == kContainerIdLength) return isHex(piece) ? piece : std::string();
        if (end == std::string::npos) return std::string();
        start = end + 1;
    }
}

/* The first line of a file (newline dropped), or false when it cannot be
 * opened. `line` stays empty when the file has none. */
bool readFirstLine(const std::string &file, std::string &line) {
    FILE *f = std::fopen(file.c_str(), "r");
    if (!f) return false;
    char buf[kDistroLineSize];
    line.clear();
    if (std::fgets(buf, sizeof buf, f)) {
        dropTrailingNewline(buf);
        line = buf;
    }
    std::fclose(f);
    return true;
}

/* "/etc/lsb-release": the value of DISTRIB_DESCRIPTION without its quotes. */
bool readLsbDescription(const std::string &file, std::string &value) {
    FILE *f = std::fopen(file.c_str(), "r");
    if (!f) return false;
    value = "Ubuntu unknown";
    char buf[kDistroLineSize];
    while (std::fgets(buf, sizeof buf, f)) {
        dropTrailingNewline(buf);
        char *eq = std::strchr(buf, '=');
        if (!eq || std::string(buf, eq) != "DISTRIB_DESCRIPTION") continue;
        std::string text = eq + 1;
        if (!text.empty() && text.front() == '"') text.erase(0, 1);
        if (!text.empty() && text.back() == '"') text.pop_back();
        if (!text.empty()) value = text;
        break;
    }
    std::fclose(f);
    return true;
}

/* "/etc/system-release-cpe": "cpe:/o:amazon:amazon_linux:2" names version 2. */
std::string amazonLinuxName(const std::string &cpe) {
    size_t start = 0;
    for (int field = 1; field < 5; ++field) {
        size_t colon = cpe.find(':', start);
        if (colon == std::string::npos) return "Amzn Linux unknown";
        start = colon + 1;
    }
    return "Amzn Linux " + cpe.substr(start, cpe.find(':', start) - start);
}

std::string environmentValue(const char *name) {
    const char *value = std::getenv(name);
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, value ? "%s is set" : "%s is not set", name);
    return value ? value : "";
}
}  // namespace

std::string readContainerId(const std::string &cgroup_path) {
    FILE *f = std::fopen(cgroup_path.c_str(), "r");
    if (!f) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "Failed docker ID retrieval: fopen(): %s",
                 std::strerror(errno));
        return std::string();
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Opened file for reading: %s", cgroup_path.c_str());
    std::string id;
    char buf[kCgroupLineSize];
    while (id.empty() && std::fgets(buf, sizeof buf, f)) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Line: %s", buf);
        if (!isContainerLine(buf)) continue;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Container detected");
        dropTrailingNewline(buf);
        id = containerIdInLine(buf);
    }
    std::fclose(f);
    if (id.empty())
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "Failed docker ID retrieval: not found in %s",
                 cgroup_path.c_str());
    return id;
}

std::string readDistro(const std::string &root) {
    struct Source {
        const char *file;
        const char *prefix;
    };
    // Plain first-line files, in the order they are tried after the two special ones.
    static const Source kFirstLineFiles[] = {
        {"/etc/debian_version", "Debian "}, {"/etc/SuSE-release", ""},          {"/etc/slackware-version", ""},
        {"/etc/gentoo-release", ""},        {"/etc/alpine-release", "Alpine "}, {"/etc/issue", ""},
    };
    std::string line;
    if (readFirstLine(root + "/etc/redhat-release", line)) return line;
    if (readFirstLine(root + "/etc/system-release-cpe", line)) return amazonLinuxName(line);
    if (readLsbDescription(root + "/etc/lsb-release", line)) return line;
    for (const Source &s : kFirstLineFiles)
        if (readFirstLine(root + s.file, line)) return line.empty() ? line : s.prefix + line;
    return "Unknown";
}

HostProbes::HostProbes(HostProbeOptions options) : options_(std::move(options)) {}

template <typename Probe>
std::string HostProbes::cached(CachedValue &cache, Probe probe) {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (!cache.computed) {
        cache.value = probe();
        cache.computed = true;
    }
    return cache.value;
}

std::string HostProbes::fetchMetadata(const char *metadata_path, const char *what) {
    HttpGetResult got = httpGetLines(options_.metadata_address, options_.metadata_port, metadata_path,
                                     options_.metadata_timeout_ms, kMetadataReadTimeoutMs);
    if (!got.opened) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Could not retrieve %s", what);
        return std::string();
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Retrieved %s", what);
    const char *append_format = std::strcmp(what, "instance-id") == 0 ? "Append to id: %s" : "Append to zone: %s";
    std::string value;
    for (const std::string &line : got.lines) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, append_format, line.c_str());
        value += line;
    }
    return value;
}

std::string HostProbes::getAWSInstanceId() {
    return cached(instance_id_, [this] { return fetchMetadata("/latest/meta-data/instance-id", "instance-id"); });
}

std::string HostProbes::getAWSInstanceZone() {
    return cached(
        zone_, [this] { return fetchMetadata("/latest/meta-data/placement/availability-zone", "availability-zone"); });
}

std::string HostProbes::getContainerId() {
    return cached(container_id_, [this] { return readContainerId(path("/proc/self/cgroup")); });
}

std::string HostProbes::getDynoId() {
    return cached(dyno_id_, [] { return environmentValue("DYNO"); });
}

std::string HostProbes::getAzureInstanceID() {
    return cached(azure_instance_id_, [] { return environmentValue("WEBSITE_INSTANCE_ID"); });
}

std::string HostProbes::getDistro() {
    std::lock_guard<std::mutex> guard(distro_lock_);
    if (distro_.empty()) distro_ = readDistro(options_.test_only_root);
    return distro_;
}

void HostProbes::append_distro(vorn_bson_buffer *b) {
    std::string distro = getDistro();
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Distro: %s", distro.c_str());
    vorn_bson_append_string(b, "Distro", distro.c_str());
}

void HostProbes::refreshHostId(HostIdentity &id) {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "------ refreshHostId begin ------");

    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);
    if (hostname[0] != '\0') {
        id.hostname = hostname;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Hostname: %s", hostname);
    } else {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Hostname: NULL (%s)", std::strerror(errno));
    }

    id.pid = static_cast<int32_t>(getpid());
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "PID: %d", id.pid);

    struct Field {
        std::string (HostProbes::*probe)();
        std::string HostIdentity::*field;
        const char *label;
    };
    static const Field kCachedFields[] = {
        {&HostProbes::getAWSInstanceId, &HostIdentity::ec2InstanceID, "EC2InstanceID: %s"},
        {&HostProbes::getAWSInstanceZone, &HostIdentity::ec2AvailabilityZone, "EC2AvailabilityZone: %s"},
        {&HostProbes::getContainerId, &HostIdentity::dockerContainerID, "DockerContainerID: %s"},
        {&HostProbes::getDynoId, &HostIdentity::herokuDynoID, "HerokuDynoID: %s"},
        {&HostProbes::getAzureInstanceID, &HostIdentity::azAppServiceInstanceID, "AzAppServiceInstanceID: %s"},
    };
    for (const Field &f : kCachedFields) {
        std::string value = (this->*f.probe)();
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, f.label, value.c_str());
        // An empty probe result keeps what an earlier refresh found.
        if (!value.empty()) id.*f.field = value;
    }

    id.macAddresses.clear();
    std::set<std::string> macs;
    if (getMACList(macs) > 0) id.macAddresses.assign(macs.begin(), macs.end());

    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "------ refreshHostId end ------");
}

}  // namespace corvatide
