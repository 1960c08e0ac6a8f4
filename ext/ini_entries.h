/* The module's plain INI entries and where each one's value is mirrored.
 *
 * Each entry's modify handler keeps its current value, parsed, in one slot
 * of a small table (the engine reports every change through it: the
 * registration, per-directory values, ini_set() and the restores at request
 * end). A read is then one load from that table; the slot of a name is
 * found when the reader is compiled, and a name that is not in the list
 * does not compile. */
#ifndef CORVATIDE_INI_ENTRIES_H
#define CORVATIDE_INI_ENTRIES_H

#include "php.h"

#define VORN_INI_PERDIR_SYSTEM (PHP_INI_PERDIR | PHP_INI_SYSTEM)

/* X(name, default, where it may be changed)
 *
 * Laravel tracing rewrites, as they compile, the functions its hooks name:
 * only php.ini decides whether a process does, and a per-directory value
 * can switch it off for one site, not on. */
#define VORN_MIRRORED_INI_ENTRIES(X)                                     \
    X("corvatide.tracing", "", VORN_INI_PERDIR_SYSTEM)                   \
    X("corvatide.trigger_tracing", "", VORN_INI_PERDIR_SYSTEM)           \
    X("corvatide.sample_rate", "", VORN_INI_PERDIR_SYSTEM)               \
    X("corvatide.service_key", "", PHP_INI_ALL)                          \
    X("corvatide.enable_cli", "0", VORN_INI_PERDIR_SYSTEM)               \
    X("corvatide.max_ready_wait_time", "0", PHP_INI_SYSTEM)              \
    X("corvatide.so_file", "corvatide.so", VORN_INI_PERDIR_SYSTEM)       \
    X("corvatide.debug_level", "2", VORN_INI_PERDIR_SYSTEM)              \
    X("corvatide.hostname_alias", "", PHP_INI_SYSTEM)                    \
    X("corvatide.max_transactions", "50", PHP_INI_SYSTEM)                \
    X("corvatide.max_flush_wait_time", "5000", PHP_INI_SYSTEM)           \
    X("corvatide.events_flush_interval", "2", PHP_INI_SYSTEM)            \
    X("corvatide.events_flush_batchsize", "2000", PHP_INI_SYSTEM)        \
    X("corvatide.ec2_metadata_timeout", "1000", PHP_INI_SYSTEM)          \
    X("corvatide.transaction_prepend_domain", "0", PHP_INI_SYSTEM)       \
    X("corvatide.transaction_settings_file", "", PHP_INI_ALL)            \
    X("corvatide.enable_backtrace", "1", PHP_INI_ALL)                    \
    X("corvatide.enable_function_args", "1", PHP_INI_ALL)                \
    X("corvatide.enable_sanitize_sql", "1", PHP_INI_ALL)                 \
    X("corvatide.enable_wrap", "1", VORN_INI_PERDIR_SYSTEM)              \
    X("corvatide.enable_wrap_mysqli", "1", VORN_INI_PERDIR_SYSTEM)       \
    X("corvatide.enable_wrap_mysqli_oo", "1", VORN_INI_PERDIR_SYSTEM)    \
    X("corvatide.enable_wrap_error_log", "1", VORN_INI_PERDIR_SYSTEM)    \
    X("corvatide.enable_wrap_memcached", "1", VORN_INI_PERDIR_SYSTEM)    \
    X("corvatide.enable_wrap_curl", "1", VORN_INI_PERDIR_SYSTEM)         \
    X("corvatide.enable_wrap_pdo", "1", VORN_INI_PERDIR_SYSTEM)          \
    X("corvatide.enable_wrap_phpredis", "1", VORN_INI_PERDIR_SYSTEM)     \
    X("corvatide.enable_wrap_http", "1", VORN_INI_PERDIR_SYSTEM)         \
    X("corvatide.enable_memcached_hosts", "1", PHP_INI_ALL)              \
    X("corvatide.use_custom_start_trace", "0", VORN_INI_PERDIR_SYSTEM)   \
    X("corvatide.xtrace", "", VORN_INI_PERDIR_SYSTEM)                    \
    X("corvatide.enable_laravel_tracing", "1", VORN_INI_PERDIR_SYSTEM)   \
    X("corvatide.laravel_enable_backtrace", "0", VORN_INI_PERDIR_SYSTEM) \
    X("corvatide.enable", "1", VORN_INI_PERDIR_SYSTEM)                   \
    X("corvatide.enable_profiling", "0", VORN_INI_PERDIR_SYSTEM)         \
    X("corvatide.profiling_interval", "20", VORN_INI_PERDIR_SYSTEM)      \
    X("corvatide.log_trace_id", "disabled", VORN_INI_PERDIR_SYSTEM)

/* Shows a secret entry masked in phpinfo() (ini_display.cpp). */
ZEND_INI_DISP(php_vorn_ini_display_secret);

struct php_vorn_ini_slot {
    zend_long number; /* as zend_ini_long() reads the text */
    const char *text; /* the entry's current value; none while unregistered */
    unsigned changes; /* counts the values it has had: what is derived from
                         the text is derived again when this moves */
};

#define VORN_INI_NAME_OF(name, value, modifiable) name,
constexpr const char *php_vorn_ini_names[] = {VORN_MIRRORED_INI_ENTRIES(VORN_INI_NAME_OF)};
#undef VORN_INI_NAME_OF
constexpr int kVornMirroredIniEntries = sizeof(php_vorn_ini_names) / sizeof(php_vorn_ini_names[0]);

/* What an entry holds when nothing sets it: what a rejected value falls back to. */
#define VORN_INI_DEFAULT_OF(name, value, modifiable) value,
constexpr const char *php_vorn_ini_defaults[] = {VORN_MIRRORED_INI_ENTRIES(VORN_INI_DEFAULT_OF)};
#undef VORN_INI_DEFAULT_OF

extern php_vorn_ini_slot php_vorn_ini_slots[kVornMirroredIniEntries];

constexpr bool php_vorn_ini_same_name(const char *a, const char *b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* The slot of `name`, or -1 when it is not a mirrored entry. */
constexpr int php_vorn_ini_index(const char *name) {
    for (int at = 0; at < kVornMirroredIniEntries; at++)
        if (php_vorn_ini_same_name(php_vorn_ini_names[at], name)) return at;
    return -1;
}

/* The displayer of an entry: the engine's own for all but the secrets. */
constexpr void (*php_vorn_ini_displayer(const char *name))(zend_ini_entry *, int) {
    return php_vorn_ini_same_name(name, "corvatide.service_key") ? php_vorn_ini_display_secret : nullptr;
}

template <int index>
struct php_vorn_ini_known_index {
    static_assert(index >= 0, "not one of the module's mirrored INI entries");
    static constexpr int value = index;
};

#define VORN_INI_SLOT(name) (&php_vorn_ini_slots[php_vorn_ini_known_index<php_vorn_ini_index(name)>::value])

#endif /* CORVATIDE_INI_ENTRIES_H */
