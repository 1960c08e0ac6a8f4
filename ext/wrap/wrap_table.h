/* The table of wrapped calls: one row per function or method of another
 * extension that the extension traces, expanded like the INI table
 * (ini_entries.h) into a constant array the wrapping framework walks.
 *
 * The framework replaces each row's internal handler once, at module
 * start-up, before any script is compiled, and never puts it back: the
 * wrapper checks per call whether the request is traced. Swapping function
 * records or handlers per request would miss calls that opcache, the JIT,
 * preloading or a user subclass bound to the record seen earlier. */
#ifndef PHP_CORVATIDE_WRAP_TABLE_H
#define PHP_CORVATIDE_WRAP_TABLE_H

#include <array>
#include <cstddef>

#include "php.h"
#include "vorn/metadata.h"

/* The groups of wrapped calls: each is switched by its INI entry (also under
 * "corvatide.enable_wrap") and exists only when its extension is loaded.
 * X(id, INI switch, extension: null for the engine's own functions) */
#define VORN_WRAP_GROUPS(X)                                      \
    X(MYSQLI, "corvatide.enable_wrap_mysqli", "mysqli")          \
    X(MYSQLI_OO, "corvatide.enable_wrap_mysqli_oo", "mysqli")    \
    X(PDO, "corvatide.enable_wrap_pdo", "pdo")                   \
    X(ERROR_LOG, "corvatide.enable_wrap_error_log", nullptr)     \
    X(CURL, "corvatide.enable_wrap_curl", "curl")                \
    X(MEMCACHED, "corvatide.enable_wrap_memcached", "memcached") \
    X(PHPREDIS, "corvatide.enable_wrap_phpredis", "redis")

#define VORN_WRAP_GROUP_ID(id, ini_switch, extension) VORN_WRAP_GROUP_##id,
enum php_vorn_wrap_group { VORN_WRAP_GROUPS(VORN_WRAP_GROUP_ID) VORN_WRAP_GROUP_COUNT };
#undef VORN_WRAP_GROUP_ID

struct php_vorn_wrapped_call;

/* Before the replaced handler runs: sends the entry event; its result goes
 * to the out-hook. `call` and `return_value` are the wrapped call's. */
typedef long (*php_vorn_in_hook)(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
/* After it: sends the exit event. `snapshot` is the trace context as the
 * in-hook left it; `entry` the in-hook's result. */
typedef void (*php_vorn_out_hook)(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot,
                                  long entry, const php_vorn_wrapped_call &row);

struct php_vorn_wrapped_call {
    php_vorn_wrap_group group;
    const char *class_name; /* lower case; null for a global function */
    const char *name;       /* lower case */
    php_vorn_in_hook in;    /* null with `out`: the call has a wrapper body of its own */
    php_vorn_out_hook out;
    /* The family's arguments to both hooks: the operation the events name,
     * and a value whose meaning the family gives (which statement form, which
     * key position, ...). */
    const char *operation;
    int variant;
};

/* X(group id, class, name, in-hook, out-hook, operation, variant), in the
 * order the framework installs them: by group, then as listed. */
#define VORN_WRAPPED_CALLS(X)

#define VORN_WRAPPED_CALL_ROW(group, class_name, name, in, out, operation, variant) \
    php_vorn_wrapped_call{VORN_WRAP_GROUP_##group, class_name, name, in, out, operation, variant},
#define VORN_WRAPPED_CALL_ONE(...) +1

constexpr size_t kVornWrappedCallCount = 0 VORN_WRAPPED_CALLS(VORN_WRAPPED_CALL_ONE);

/* Indexed like the per-row state the framework keeps (the handler each row
 * replaced). */
constexpr std::array<php_vorn_wrapped_call, kVornWrappedCallCount> kVornWrappedCalls = {
    {VORN_WRAPPED_CALLS(VORN_WRAPPED_CALL_ROW)}};

#endif /* PHP_CORVATIDE_WRAP_TABLE_H */
