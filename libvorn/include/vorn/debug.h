/* Diagnostic logging: one process-wide logger with a threshold, a stream or
 * log file, and up to three callback loggers. */
#ifndef VORN_DEBUG_H
#define VORN_DEBUG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: lower is more important. */
enum vorn_debug_level {
    VORN_DEBUG_FATAL = 0,
    VORN_DEBUG_ERROR = 1,
    VORN_DEBUG_WARNING = 2,
    VORN_DEBUG_INFO = 3,
    VORN_DEBUG_LOW = 4,
    VORN_DEBUG_MEDIUM = 5,
    VORN_DEBUG_HIGH = 6
};

/* Which part of the system speaks. */
enum vorn_debug_module {
    VORN_MODULE_UNDEF = 0,
    VORN_MODULE_LIB = 1,
    VORN_MODULE_SETTINGS = 2,
    VORN_MODULE_REPORTER_FILE = 3,
    VORN_MODULE_REPORTER_UDP = 4,
    VORN_MODULE_REPORTER_SSL = 5,
    VORN_MODULE_APACHE = 6,
    VORN_MODULE_NGINX = 7,
    VORN_MODULE_PHP = 8
};

#define VORN_DEBUG_MAX_MESSAGE 1000 /* longer messages and lines are cut */
#define VORN_DEBUG_MAX_LOGGERS 3

typedef void (*vorn_debug_logger_fn)(void *user_data, int module, int level, const char *source_name, int source_lineno,
                                     const char *msg);

extern const char *const vorn_debug_log_level_names[];
extern const char *const vorn_debug_module_names[];

/* The threshold: a message is produced only when its level is at most this. */
extern int vorn_maximum_log_level;
extern FILE *vorn_debug_log_stream;
extern FILE *const vorn_debug_uninitialized_stream;
extern char vorn_debug_log_pathname[1024];

/* Cold: the compiler moves every call site's argument set-up out of the
 * request path, which then spans fewer instruction-cache lines. */
void vorn_debug_logger(int module, int level, const char *source_name, int source_lineno, const char *format, ...)
    __attribute__((format(printf, 5, 6), cold));

void vorn_debug_log_init(void);
int vorn_debug_log_level_get(void);
void vorn_debug_log_level_set(int module, int level);
int vorn_module_log_level(int module);
const char *vorn_debug_log_level_name(int level);
const char *vorn_debug_module_name(int module);
int vorn_debug_log_to_stream(FILE *stream);
int vorn_debug_log_to_file(const char *pathname);
int vorn_debug_log_flush(void);
int vorn_debug_log_add(vorn_debug_logger_fn callback, void *user_data, int level);
int vorn_debug_log_remove(vorn_debug_logger_fn callback, void *user_data);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <atomic>

/* Call-site macros. Each source file defines VORN_LOG_UNIT (its source unit
 * name, e.g. "vorn" or "settings") before using them. The level test is
 * repeated here so that a filtered message costs one comparison. */
#define VORN_LOG(module, level, ...)                                                            \
    do {                                                                                        \
        int vorn_log_level_ = (level);                                                          \
        if (__builtin_expect(vorn_log_level_ <= vorn_maximum_log_level, 0))                     \
            vorn_debug_logger((module), vorn_log_level_, VORN_LOG_UNIT, __LINE__, __VA_ARGS__); \
    } while (0)

/* Once-then-quiet: the first pass logs at `first_level`, every later pass at
 * medium. The counter counts passes, whether or not the line is written. */
#define VORN_LOG_ONCE(module, first_level, ...)                                                  \
    do {                                                                                         \
        static std::atomic<int> vorn_log_passes_{0};                                             \
        int vorn_log_pass_ = vorn_log_passes_.load(std::memory_order_relaxed);                   \
        if (vorn_log_pass_ < 2) /* saturate: only "first or not" matters */                      \
            vorn_log_pass_ = vorn_log_passes_.fetch_add(1, std::memory_order_relaxed) + 1;       \
        VORN_LOG((module), vorn_log_pass_ < 2 ? (first_level) : VORN_DEBUG_MEDIUM, __VA_ARGS__); \
    } while (0)
#endif

#endif /* VORN_DEBUG_H */
