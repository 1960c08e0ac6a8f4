#define VORN_LOG_UNIT "reporter/file"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reporter/local_reporter_private.h"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/timing.h"

namespace {

int open_output(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// A path without an extension names a per-process file: processes of one
// server (forked workers) must not interleave their output.
bool has_extension(const char *path) {
    const char *last = std::strrchr(path, '/');
    if (!last) last = std::strrchr(path, '\\');
    return std::strchr(last ? last : path, '.') != nullptr;
}

int file_destroy(void *context) {
    auto *state = static_cast<file_reporter_state *>(context);
    if (!state) return 0;
    int rc = state->fd >= 0 ? close(state->fd) : 0;
    std::free(state);
    return rc;
}

int write_all_once(int fd, const char *data, size_t length) {
    ssize_t written = write(fd, data, length);
    return written < 0 ? -1 : static_cast<int>(written);
}

}  // namespace

int vorn_reporter_file_send(void *context, int /*channel*/, const char *data, size_t length) {
    auto *state = static_cast<file_reporter_state *>(context);
    if (!state->single) {
        int rc = write_all_once(state->fd, data, length);
        fsync(state->fd);
        return rc;
    }
    char name[sizeof(state->path)];
    // A name that does not fit is cut, like the path itself.
    if (std::snprintf(name, sizeof(name), "%s-%ld", state->path, vorn_span_start()) < 0) return -1;
    int fd = open_output(name);
    if (fd < 0) return -1;
    int rc = write_all_once(fd, data, length);
    close(fd);
    return rc;
}

int vorn_reporter_init_file(vorn_reporter_t *reporter, const vorn_init_options_t *options) {
    if (!reporter) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_ERROR, "NULL reporter passed in");
        return VORN_LOCAL_NO_RECORD;
    }
    std::memset(reporter, 0, sizeof(*reporter));
    vorn_ensure_init();

    auto *state = static_cast<file_reporter_state *>(std::calloc(1, sizeof(file_reporter_state)));
    if (!state) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_ERROR, "Failed to allocate memory for file descriptor");
        return VORN_LOCAL_NO_MEMORY;
    }
    vorn_local_reporter_apply_debug_level(options);

    const char *path = options && options->collector ? options->collector : VORN_FILE_REPORTER_DEFAULT_PATH;
    std::snprintf(state->path, sizeof(state->path), "%s", path);
    if (!has_extension(state->path)) {
        size_t used = std::strlen(state->path);
        std::snprintf(state->path + used, sizeof(state->path) - used, "%d", static_cast<int>(getpid()));
    }
    state->single = options && options->reporter_file_single ? 1 : 0;
    state->fd = -1;
    if (!state->single) {
        state->fd = open_output(state->path);
        if (state->fd < 0) {
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_ERROR, "Failed to open log file '%s' - ignored (rc=%d)",
                          state->path, state->fd);
            std::free(state);
            return VORN_FILE_OPEN_FAILED;
        }
    }

    vorn_local_reporter_fill_slots(reporter, state, vorn_reporter_file_send, file_destroy);

    vorn_local_settings_install(vorn_local_sampling::all, options);
    VORN_LOG(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_LOW, "Reporter appending messages to log file '%s'", state->path);
    return 0;
}
