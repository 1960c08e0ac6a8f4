#define VORN_LOG_UNIT "reporter/ssl"
#include "host/host_id.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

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

// What this process's probes found, for the processes it forks: a php-fpm
// master's recycled workers each build a reporter of their own, and would
// otherwise ask the cloud endpoint, the container files and the kernel again
// for answers that are the same for the whole host. Only a forked child reads
// it; within one process every reporter probes for itself as before. Any
// thread; the lock is held only to copy values, never around a probe, and
// fork() takes it, so that a child never inherits a half-written entry.
struct HostSnapshot {
    pid_t made_by = 0;
    // The probe options the values were found with: a child configured
    // otherwise probes for itself.
    std::string metadata_address;
    uint16_t metadata_port = 0;
    std::string root;
    std::map<std::string, std::string> values;  // the computed-once values, by probe name
    std::string distro;
    std::vector<std::string> macs;
    int64_t macs_taken_ms = 0;  // CLOCK_MONOTONIC, the same clock in parent and child; 0: never
};

pthread_mutex_t snapshot_lock = PTHREAD_MUTEX_INITIALIZER;
HostSnapshot *snapshot = nullptr;  // never freed: a detached sender may read it at exit
pthread_once_t snapshot_once = PTHREAD_ONCE_INIT;
// This process's id under the lock, renewed in a forked child: each look at
// the snapshot would otherwise be one more system call.
pid_t snapshot_pid = 0;

void installSnapshotHandlers() {
    snapshot_pid = getpid();
    pthread_atfork([] { pthread_mutex_lock(&snapshot_lock); }, [] { pthread_mutex_unlock(&snapshot_lock); },
                   [] {
                       snapshot_pid = getpid();
                       pthread_mutex_unlock(&snapshot_lock);
                   });
}

class SnapshotLock {
  public:
    SnapshotLock() {
        pthread_once(&snapshot_once, installSnapshotHandlers);
        pthread_mutex_lock(&snapshot_lock);
    }
    ~SnapshotLock() { pthread_mutex_unlock(&snapshot_lock); }
    SnapshotLock(const SnapshotLock &) = delete;
    SnapshotLock &operator=(const SnapshotLock &) = delete;
};

bool sameOptions(const HostSnapshot &s, const HostProbeOptions &o) {
    return s.metadata_address == o.metadata_address && s.metadata_port == o.metadata_port && s.root == o.test_only_root;
}

// Under the lock: the parent's snapshot when it was made with `o`, else null.
const HostSnapshot *inherited(const HostProbeOptions &o) {
    if (!snapshot || snapshot->made_by == snapshot_pid || !sameOptions(*snapshot, o)) return nullptr;
    return snapshot;
}

// Under the lock: this process's own snapshot for `o`, started afresh when
// the one there is the parent's or was made with other options.
HostSnapshot &own(const HostProbeOptions &o) {
    if (!snapshot) snapshot = new HostSnapshot();
    if (snapshot->made_by != snapshot_pid || !sameOptions(*snapshot, o)) {
        *snapshot = HostSnapshot();
        snapshot->made_by = snapshot_pid;
        snapshot->metadata_address = o.metadata_address;
        snapshot->metadata_port = o.metadata_port;
        snapshot->root = o.test_only_root;
    }
    return *snapshot;
}

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The host refresh runs each full minute: a parent's list younger than that
// is what the child's own probe would find.
constexpr int64_t kInheritedMacsMaxAgeMs = 60000;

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
std::string HostProbes::cached(CachedValue &cache, const char *name, Probe probe) {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.computed) return cache.value;
    bool found = false;
    {
        SnapshotLock lock;
        if (const HostSnapshot *parent = inherited(options_)) {
            auto at = parent->values.find(name);
            if (at != parent->values.end()) {
                cache.value = at->second;
                found = true;
            }
        }
    }
    if (!found) {
        cache.value = probe();
        SnapshotLock lock;
        own(options_).values[name] = cache.value;
    }
    cache.computed = true;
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
    return cached(instance_id_, "instance-id",
                  [this] { return fetchMetadata("/latest/meta-data/instance-id", "instance-id"); });
}

std::string HostProbes::getAWSInstanceZone() {
    return cached(zone_, "zone", [this] {
        return fetchMetadata("/latest/meta-data/placement/availability-zone", "availability-zone");
    });
}

std::string HostProbes::getContainerId() {
    return cached(container_id_, "container", [this] { return readContainerId(path("/proc/self/cgroup")); });
}

std::string HostProbes::getDynoId() {
    return cached(dyno_id_, "dyno", [] { return environmentValue("DYNO"); });
}

std::string HostProbes::getAzureInstanceID() {
    return cached(azure_instance_id_, "azure", [] { return environmentValue("WEBSITE_INSTANCE_ID"); });
}

std::string HostProbes::getDistro() {
    std::lock_guard<std::mutex> guard(distro_lock_);
    if (!distro_.empty()) return distro_;
    {
        SnapshotLock lock;
        if (const HostSnapshot *parent = inherited(options_)) distro_ = parent->distro;
    }
    if (distro_.empty()) {
        distro_ = readDistro(options_.test_only_root);
        SnapshotLock lock;
        own(options_).distro = distro_;
    }
    return distro_;
}

std::vector<std::string> HostProbes::macAddresses(bool starting) {
    if (starting) {
        SnapshotLock lock;
        const HostSnapshot *parent = inherited(options_);
        // A host without physical interfaces has an empty list, as true
        // for the child as for its parent.
        if (parent && parent->macs_taken_ms != 0 && monotonicMs() - parent->macs_taken_ms < kInheritedMacsMaxAgeMs)
            return parent->macs;
    }
    std::set<std::string> macs;
    getMACList(macs);  // a failed probe leaves the set empty
    std::vector<std::string> list(macs.begin(), macs.end());
    SnapshotLock lock;
    HostSnapshot &mine = own(options_);
    mine.macs = list;
    mine.macs_taken_ms = monotonicMs();
    return list;
}

void HostProbes::append_distro(vorn_bson_buffer *b) {
    std::string distro = getDistro();
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Distro: %s", distro.c_str());
    vorn_bson_append_string(b, "Distro", distro.c_str());
}

void HostProbes::refreshHostId(HostIdentity &id, bool starting) {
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

    id.macAddresses = macAddresses(starting);

    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "------ refreshHostId end ------");
}

}  // namespace corvatide
