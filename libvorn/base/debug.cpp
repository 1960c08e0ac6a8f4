// The process-wide diagnostic logger. It takes no lock: each line goes out in
// one formatted write, and configuration changes happen during start-up.
#define VORN_LOG_UNIT "vorn_debug"
#include "vorn/debug.h"

#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/platform_private.h"
#include "vorn/safe_file.h"

extern "C" {

// Indexed directly by level value in vorn_debug_log_level_name, so the order must follow the
// VORN_DEBUG_* values from FATAL to HIGH.
const char *const vorn_debug_log_level_names[] = {"fatal", "error", "warn", "info", "low", "medium", "high"};
// Indexed directly by module number, from VORN_MODULE_UNDEF to VORN_MODULE_PHP.
const char *const vorn_debug_module_names[] = {
    "undef", "lib", "settings", "file_reporter", "UDP_reporter", "SSL_reporter", "Apache", "Nginx", "PHP"};

namespace {
// Distinct address that marks "never initialised"; never written through.
char uninitialized_marker;

// A registered callback, its user data and the most detailed level it receives. A null callback
// marks a free slot.
struct debug_logger_slot {
    vorn_debug_logger_fn callback;
    void *user_data;
    int level;
};
debug_logger_slot debug_loggers[VORN_DEBUG_MAX_LOGGERS];

// Shared results for out-of-range names. Each call for an unknown level or module overwrites the
// string returned before.
char level_name_buf[32];
char module_name_buf[32];
}  // namespace

// Sentinel compared against the stream, so that ensure_initialized can tell that set-up has not
// run.
FILE *const vorn_debug_uninitialized_stream = reinterpret_cast<FILE *>(&uninitialized_marker);
int vorn_maximum_log_level = VORN_DEBUG_INFO;
// A null stream turns off formatted output; callbacks still receive messages.
FILE *vorn_debug_log_stream = vorn_debug_uninitialized_stream;
char vorn_debug_log_pathname[1024] = "";

static const size_t kMaxPathChars = 1001;

// Points output at stderr, forgets any stored path and empties every callback slot. It does not
// close a file the logger opened earlier.
void vorn_debug_log_init(void) {
    vorn_debug_log_stream = stderr;
    vorn_debug_log_pathname[0] = '\0';
    std::memset(debug_loggers, 0, sizeof(debug_loggers));
}

// Lazy set-up: the first logging or configuration call moves the stream off the sentinel and onto
// stderr.
static void ensure_initialized() {
    if (vorn_debug_log_stream == vorn_debug_uninitialized_stream) vorn_debug_log_init();
}

int vorn_debug_log_level_get(void) {
    return vorn_maximum_log_level;
}

// The module is ignored: every module shares the global level.
int vorn_module_log_level(int /*module*/) {
    return vorn_maximum_log_level;
}

// An unknown level such as 9 comes back as "9".
const char *vorn_debug_log_level_name(int level) {
    if (level >= VORN_DEBUG_FATAL && level <= VORN_DEBUG_HIGH) return vorn_debug_log_level_names[level];
    std::snprintf(level_name_buf, sizeof(level_name_buf), "%d", level);
    return level_name_buf;
}

// An unknown module such as 42 comes back as "MOD#42".
const char *vorn_debug_module_name(int module) {
    if (module >= VORN_MODULE_UNDEF && module <= VORN_MODULE_PHP) return vorn_debug_module_names[module];
    std::snprintf(module_name_buf, sizeof(module_name_buf), "MOD#%d", module);
    return module_name_buf;
}

void vorn_debug_log_level_set(int /*module*/, int level) {
    ensure_initialized();
    int old_level = vorn_maximum_log_level;
    if (old_level == level) return;
    vorn_maximum_log_level = level;
    // Copy the old name first: both names may come from the shared buffer.
    char old_name[32];
    std::snprintf(old_name, sizeof(old_name), "%s", vorn_debug_log_level_name(old_level));
    VORN_LOG(VORN_MODULE_UNDEF, VORN_DEBUG_INFO, "Changing log detail level from %d (%s) to %d (%s)", old_level,
             old_name, level, vorn_debug_log_level_name(level));
}

void vorn_debug_logger(int module, int level, const char *source_name, int source_lineno, const char *format, ...) {
    ensure_initialized();
    // Higher numbers mean more detail, so a message passes only when its level is at or below the
    // current maximum.
    if (level > vorn_maximum_log_level || level > vorn_module_log_level(module)) return;

    char msg[VORN_DEBUG_MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);
    if (!source_name) source_name = "";

    if (vorn_debug_log_stream) {
        time_t now = std::time(nullptr);
        char when[32];
        ctime_r(&now, when);
        // ctime_r yields a fixed 25-character date followed by '\n'; index 24 is that newline.
        when[24] = '\0';  // drop ctime's newline
        char line[VORN_DEBUG_MAX_MESSAGE + 2];
        // The write is capped at MAX + 1 bytes, leaving room in the MAX + 2 buffer for the
        // newline. A truncated line is cut to MAX characters, and its newline overwrites the
        // terminator.
        int n =
            std::snprintf(line, VORN_DEBUG_MAX_MESSAGE + 1, "[%s] %s [%s:%d] [Corvatide-%s-%s p#%lu.%lu]", when, msg,
                          source_name, source_lineno, vorn_debug_module_name(module), vorn_debug_log_level_name(level),
                          static_cast<unsigned long>(getpid()), static_cast<unsigned long>(vorn_kernel_thread_id()));
        if (n < 0) n = 0;
        if (n > VORN_DEBUG_MAX_MESSAGE) n = VORN_DEBUG_MAX_MESSAGE;
        line[n] = '\n';
        std::fwrite(line, 1, static_cast<size_t>(n) + 1, vorn_debug_log_stream);
    }

    // Callbacks receive only the bare message, without timestamp or source prefix. Each callback
    // gets it when its own level is at least the message's level.
    for (const debug_logger_slot &slot : debug_loggers) {
        if (slot.callback && slot.level >= level)
            slot.callback(slot.user_data, module, level, source_name, source_lineno, msg);
    }
}

// Closes the log file the logger opened itself, if that is the output.
static void close_own_file() {
    // Only a stream opened by vorn_debug_log_to_file has a stored path. Streams handed in by
    // callers are never closed here.
    if (vorn_debug_log_pathname[0] == '\0') return;
    if (vorn_debug_log_stream && vorn_debug_log_stream != vorn_debug_uninitialized_stream) {
        std::fflush(vorn_debug_log_stream);
        std::fclose(vorn_debug_log_stream);
    }
    vorn_debug_log_stream = nullptr;
    vorn_debug_log_pathname[0] = '\0';
}

int vorn_debug_log_to_stream(FILE *stream) {
    ensure_initialized();
    if (stream == vorn_debug_log_stream) return 0;
    // Seeks to the end so that output appends. ESPIPE from pipes and terminals is accepted. Any
    // other failure returns errno and leaves the current output untouched.
    if (stream && std::fseek(stream, 0, SEEK_END) != 0 && errno != ESPIPE) return errno;
    close_own_file();
    vorn_debug_log_stream = stream;
    return 0;
}

int vorn_debug_log_to_file(const char *pathname) {
    ensure_initialized();
    if (!pathname) pathname = "";
    // Asking again for the current path does nothing. An empty or null path closes the logger's
    // own file and leaves output off.
    if (std::strcmp(pathname, vorn_debug_log_pathname) == 0) return 0;
    close_own_file();
    if (pathname[0] == '\0') return 0;
    // Like the file reporter's output: never through a link, never another
    // user's file, readable by our user alone (debug lines name URLs).
    int fd = vorn_safe_file_open_append(pathname, nullptr, 0);
    // The previous file is already closed at this point, so on failure output stays off.
    if (fd < 0) return errno;
    FILE *file = fdopen(fd, "a");
    if (!file) {
        int err = errno;
        close(fd);
        return err;
    }
    std::snprintf(vorn_debug_log_pathname, kMaxPathChars + 1, "%s", pathname);
    vorn_debug_log_stream = file;
    return 0;
}

int vorn_debug_log_flush(void) {
    if (vorn_debug_log_stream && vorn_debug_log_stream != vorn_debug_uninitialized_stream)
        std::fflush(vorn_debug_log_stream);
    return 0;
}

// Returns 1 when the same callback and user-data pair is already present, and only updates its
// level. Returns 0 when it takes a free slot. Returns -1 for a null callback or a full table.
int vorn_debug_log_add(vorn_debug_logger_fn callback, void *user_data, int level) {
    if (!callback) return -1;
    ensure_initialized();
    for (debug_logger_slot &slot : debug_loggers) {
        if (slot.callback == callback && slot.user_data == user_data) {
            slot.level = level;
            return 1;
        }
    }
    for (debug_logger_slot &slot : debug_loggers) {
        if (!slot.callback) {
            slot = {callback, user_data, level};
            return 0;
        }
    }
    return -1;
}

// Returns 0 when the matching pair is cleared, or -1 when no slot matches.
int vorn_debug_log_remove(vorn_debug_logger_fn callback, void *user_data) {
    if (!callback) return -1;
    for (debug_logger_slot &slot : debug_loggers) {
        if (slot.callback == callback && slot.user_data == user_data) {
            slot = {nullptr, nullptr, 0};
            return 0;
        }
    }
    return -1;
}

}  // extern "C"
