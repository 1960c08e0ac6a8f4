#define VORN_LOG_UNIT "reporter/file"
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reporter/local_reporter_private.h"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/safe_file.h"
#include "vorn/timing.h"

namespace {

// The largest length a document of ours declares; a file whose next length
// word says more was not written by this reporter and is never cut.
constexpr uint32_t kLargestDocument = 16 * 1024 * 1024;
constexpr uint32_t kSmallestDocument = 5;  // length word and terminator

// Opened with vorn_safe_file_open_append: no link followed, nobody else's
// file reused, mode 0600 for a new one (traces carry URLs and client
// addresses).
int open_output(const char *path) {
    char reason[VORN_SAFE_FILE_REASON_SIZE];
    int fd = vorn_safe_file_open_append(path, reason, sizeof(reason));
    if (fd < 0) VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_WARNING, "Refusing log file: %s", reason);
    return fd;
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
    pthread_mutex_destroy(&state->write_lock);
    std::free(state);
    return rc;
}

uint32_t length_word(const unsigned char bytes[4]) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The length of the documents at the start of the file that are complete,
// and whether what follows them is the start of a document cut short (a
// write interrupted by a crash or a full disk). Anything else after them is
// not ours to judge.
off_t complete_documents(int fd, off_t size, bool *torn_tail) {
    off_t at = 0;
    *torn_tail = false;
    while (at < size) {
        unsigned char word[4];
        ssize_t got = size - at < 4 ? 0 : pread(fd, word, sizeof(word), at);
        if (got != static_cast<ssize_t>(sizeof(word))) {
            *torn_tail = size - at < 4;
            return at;
        }
        uint32_t length = length_word(word);
        if (length < kSmallestDocument || length > kLargestDocument) return at;
        if (at + static_cast<off_t>(length) > size) {
            *torn_tail = true;
            return at;
        }
        at += length;
    }
    return at;
}

// Cuts a torn document off the end of an existing file, so that what we
// append stays readable. Other processes appending to the same file hold
// the lock while they write.
void repair_tail(int fd, const char *path) {
    flock(fd, LOCK_EX);
    off_t size = lseek(fd, 0, SEEK_END);
    bool torn = false;
    off_t complete = size > 0 ? complete_documents(fd, size, &torn) : 0;
    if (torn && ftruncate(fd, complete) == 0) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_WARNING,
                      "Log file '%s' ended in an incomplete document: cut back from %lld to %lld bytes", path,
                      static_cast<long long>(size), static_cast<long long>(complete));
    }
    flock(fd, LOCK_UN);
}

// Appends one whole document or nothing: a write cut short (a full disk, a
// file size limit) is undone, else every later document would be read as
// part of the torn one.
int append_document(int fd, const char *path, const char *data, size_t length) {
    off_t start = lseek(fd, 0, SEEK_END);
    size_t done = 0;
    int err = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == length) {
        fsync(fd);
        return static_cast<int>(length);
    }
    bool undone = done == 0 || (start >= 0 && ftruncate(fd, start) == 0);
    VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_WARNING,
                  "Failed to write a document of %zu bytes to log file '%s': %s%s", length, path, std::strerror(err),
                  undone ? "" : " - the incomplete document could not be removed");
    return -1;
}

}  // namespace

int vorn_reporter_file_send(void *context, int /*channel*/, const char *data, size_t length) {
    auto *state = static_cast<file_reporter_state *>(context);
    if (!state->single) {
        pthread_mutex_lock(&state->write_lock);
        flock(state->fd, LOCK_EX);
        int rc = append_document(state->fd, state->path, data, length);
        flock(state->fd, LOCK_UN);
        pthread_mutex_unlock(&state->write_lock);
        return rc;
    }
    char name[sizeof(state->path)];
    // A name that does not fit is cut, like the path itself.
    if (std::snprintf(name, sizeof(name), "%s-%ld", state->path, vorn_span_start()) < 0) return -1;
    int fd = open_output(name);
    if (fd < 0) return -1;
    off_t before = lseek(fd, 0, SEEK_END);
    int rc = append_document(fd, name, data, length);
    close(fd);
    // A message file that got nothing would only be an empty file to skip.
    if (rc < 0 && before == 0) unlink(name);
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
    pthread_mutex_init(&state->write_lock, nullptr);
    if (!state->single) {
        state->fd = open_output(state->path);
        if (state->fd < 0) {
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_ERROR, "Failed to open log file '%s' - ignored (rc=%d)",
                          state->path, state->fd);
            pthread_mutex_destroy(&state->write_lock);
            std::free(state);
            return VORN_FILE_OPEN_FAILED;
        }
        repair_tail(state->fd, state->path);
    }

    vorn_local_reporter_fill_slots(reporter, state, vorn_reporter_file_send, file_destroy);

    vorn_local_settings_install(vorn_local_sampling::all, options);
    VORN_LOG(VORN_MODULE_REPORTER_FILE, VORN_DEBUG_LOW, "Reporter appending messages to log file '%s'", state->path);
    return 0;
}
