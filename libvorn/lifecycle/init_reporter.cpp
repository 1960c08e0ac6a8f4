// Chooses and builds the process's reporter. vorn_init refuses outdated options and passes the
// rest to vorn_init_reporter. vorn_init_reporter runs the one-time initialisation, then, under
// reporter_init_mutex, picks an init function by name from a fixed table and builds the shared
// vorn_reporter. It shares cur_reporter, cur_reporter_pid, cur_reporter_protocol and
// cur_reporter_options with the registry. The pid check allows one attempt per process, so a
// forked child gets its own attempt.
#define VORN_LOG_UNIT "vorn"
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lifecycle/init_once_private.h"
#include "lifecycle/reporter_registry_private.h"
#include "vorn/debug.h"
#include "vorn/local_reporters.h"
#include "vorn/ssl_reporter.h"
#include "vorn/version.h"

namespace {

struct reporter_kind {
    const char *name;
    vorn_reporter_init_fn init;
};

// Names are compared exactly.
const reporter_kind reporter_kinds[] = {
    {"ssl", vorn_reporter_init_ssl},
    {"file", vorn_reporter_init_file},
    {"udp", vorn_reporter_init_udp},
    {"null", vorn_reporter_init_null},
};

// Linear exact-match search over the four names; an unknown name yields nullptr, which the caller
// reports as VORN_INIT_UNKNOWN_REPORTER.
vorn_reporter_init_fn find_reporter(const char *name) {
    for (const reporter_kind &kind : reporter_kinds)
        if (std::strcmp(kind.name, name) == 0) return kind.init;
    return nullptr;
}

// The library's own copy, with the service name normalised.
vorn_init_options_t *copy_options(const vorn_init_options_t *options) {
    vorn_init_options_t *copy = _vorn_init_make_copy_of_options(options);
    // The service key is normalised in place on the copy, and only when both the original and the
    // copy have one.
    if (copy && options->service_key && copy->service_key) {
        int length = 0;
        vorn_validate_transform_service_name(const_cast<char *>(copy->service_key), &length);
    }
    return copy;
}

}  // namespace

int vorn_init(vorn_init_options_t *options) {
    // Null options pass this check and go on to use whatever options are already stored.
    if (options && options->version < VORN_INIT_OPTIONS_VERSION) return VORN_INIT_OLD_VERSION;
    return vorn_init_reporter(nullptr, options);
}

const vorn_init_options_t *vorn_init_options_current(void) {
    return cur_reporter_options;
}

int vorn_init_reporter(const char *protocol, vorn_init_options_t *options) {
    vorn_init_once_run();
    std::lock_guard<std::mutex> lock(reporter_init_mutex);

    pid_t pid = getpid();
    // Initialised in this process already, successfully or not: no retry.
    if (pid == cur_reporter_pid.load()) return VORN_INIT_ALREADY_INIT;

    // A reporter inherited from the parent is abandoned, not destroyed: its
    // threads do not exist in this process.
    cur_reporter.store(nullptr);
    std::free(cur_reporter_protocol);
    // A null protocol is stored as an empty string.
    cur_reporter_protocol = strdup(protocol ? protocol : "");

    // Without new options, previously stored options are kept.
    if (options) {
        _vorn_init_options_free(cur_reporter_options);
        cur_reporter_options = copy_options(options);
    }

    // Priority is the explicit protocol, then options->reporter, then "ssl". For example, a null
    // protocol with reporter "udp" picks "udp".
    const char *name = "ssl";
    if (protocol && protocol[0])
        name = protocol;
    else if (cur_reporter_options && cur_reporter_options->reporter && cur_reporter_options->reporter[0])
        name = cur_reporter_options->reporter;

    int result;
    vorn_reporter_init_fn init = find_reporter(name);
    if (!init) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Invalid Vorn protocol '%s' in INI - aborting", name);
        result = VORN_INIT_UNKNOWN_REPORTER;
    } else {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_LOW, "Initializing '%s' reporter", name);
        result = init(&vorn_reporter, cur_reporter_options);
    }

    if (result == VORN_INIT_OK) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_MEDIUM, "Reporter successfully initialized");
        cur_reporter.store(&vorn_reporter);
        vorn_internal_stats_reporters_initialized_inc();
    }
    // The pid is recorded even on failure, so a later call in this process returns
    // VORN_INIT_ALREADY_INIT.
    cur_reporter_pid.store(pid);
    return result;
}
