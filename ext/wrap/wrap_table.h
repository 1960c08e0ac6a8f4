/* The table of wrapped calls: one row per function or method of another
 * extension that the extension traces, expanded like the INI table
 * (ini_entries.h) into a constant array the wrapping framework walks.
 *
 * The framework replaces each row's internal handler once, at module
 * start-up, before any script is compiled, and never puts it back while the
 * module runs: the wrapper checks per call whether its group acts in this
 * request. Swapping function records or handlers per request would miss
 * calls that opcache, the JIT, preloading or a user subclass bound to the
 * record seen earlier. */
#ifndef PHP_CORVATIDE_WRAP_TABLE_H
#define PHP_CORVATIDE_WRAP_TABLE_H

#include <array>
#include <cstddef>

#include "php.h"
#include "vorn/metadata.h"

/* The groups of wrapped calls: each is switched by its INI entry (also under
 * "corvatide.enable_wrap") and exists only when its extension is loaded.
 * X(id, INI switch, extension: null for the engine's own functions, acts in
 * untraced requests too) */
#define VORN_WRAP_GROUPS(X)                                             \
    X(MYSQLI, "corvatide.enable_wrap_mysqli", "mysqli", false)          \
    X(MYSQLI_OO, "corvatide.enable_wrap_mysqli_oo", "mysqli", false)    \
    X(PDO, "corvatide.enable_wrap_pdo", "pdo", false)                   \
    X(ERROR_LOG, "corvatide.enable_wrap_error_log", nullptr, true)      \
    X(CURL, "corvatide.enable_wrap_curl", "curl", true)                 \
    X(MEMCACHED, "corvatide.enable_wrap_memcached", "memcached", false) \
    X(PHPREDIS, "corvatide.enable_wrap_phpredis", "redis", false)

#define VORN_WRAP_GROUP_ID(id, ini_switch, extension, any_request) VORN_WRAP_GROUP_##id,
enum php_vorn_wrap_group { VORN_WRAP_GROUPS(VORN_WRAP_GROUP_ID) VORN_WRAP_GROUP_COUNT };
#undef VORN_WRAP_GROUP_ID

/* One bit per group, as the request's set of acting groups holds them. */
constexpr unsigned php_vorn_wrap_group_bit(php_vorn_wrap_group group) {
    return 1u << static_cast<unsigned>(group);
}

/* The groups whose hooks run in untraced requests as well (they decide
 * themselves what to do there). */
#define VORN_WRAP_GROUP_ANY_REQUEST(id, ini_switch, extension, any_request) \
    | (any_request ? php_vorn_wrap_group_bit(VORN_WRAP_GROUP_##id) : 0u)
constexpr unsigned kVornWrapAnyRequestGroups = 0u VORN_WRAP_GROUPS(VORN_WRAP_GROUP_ANY_REQUEST);
#undef VORN_WRAP_GROUP_ANY_REQUEST

struct php_vorn_wrapped_call;

/* Before the replaced handler runs: sends the entry event; its result goes
 * to the out-hook. `call` and `return_value` are the wrapped call's. */
typedef long (*php_vorn_in_hook)(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
/* After it, also when it threw: sends the exit event. `snapshot` is the
 * trace context as the in-hook left it; `entry` the in-hook's result. */
typedef void (*php_vorn_out_hook)(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot,
                                  long entry, const php_vorn_wrapped_call &row);

struct php_vorn_wrapped_call {
    php_vorn_wrap_group group;
    const char *class_name; /* lower case; null for a global function */
    const char *name;       /* lower case */
    php_vorn_in_hook in;
    php_vorn_out_hook out;
    /* The family's arguments to both hooks: the operation the events name,
     * and a value whose meaning the family gives (where the query text
     * comes from, which key position, ...). */
    const char *operation;
    int variant;
};

/* The hooks the rows name. */
#include "wrap/database.h"
#include "wrap/error_log.h"

/* X(group id, class, name, in-hook, out-hook, operation, variant), in the
 * order the framework installs them: by group, then as listed. Rows whose
 * target does not exist in the running engine (mysqli_send_query went with
 * PHP 5.3's libmysql) install nothing. */
// clang-format off
#define VORN_WRAPPED_CALLS(X)                                                                                         \
    X(MYSQLI, nullptr, "mysqli_commit", php_vorn_mysqli_in, php_vorn_mysqli_out, "commit", VORN_QUERY_COMMIT)         \
    X(MYSQLI, nullptr, "mysqli_multi_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "multi_query",                  \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "query", VORN_QUERY_ARGUMENT)         \
    X(MYSQLI, nullptr, "mysqli_real_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "real_query",                    \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_rollback", php_vorn_mysqli_in, php_vorn_mysqli_out, "rollback", VORN_QUERY_ROLLBACK)   \
    X(MYSQLI, nullptr, "mysqli_send_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "send_query",                    \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_store_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "store_result",                \
      VORN_QUERY_NONE)                                                                                                \
    X(MYSQLI, nullptr, "mysqli_use_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "use_result", VORN_QUERY_NONE)   \
    X(MYSQLI, nullptr, "mysqli_prepare", php_vorn_mysqli_in, php_vorn_mysqli_out, "prepare", VORN_QUERY_ARGUMENT)     \
    X(MYSQLI, nullptr, "mysqli_execute", php_vorn_mysqli_stmt_in, php_vorn_mysqli_out, "execute", VORN_QUERY_NONE)    \
    X(MYSQLI, nullptr, "mysqli_stmt_prepare", php_vorn_mysqli_in, php_vorn_mysqli_out, "stmt_prepare",                \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_stmt_execute", php_vorn_mysqli_stmt_in, php_vorn_mysqli_out, "stmt_execute",           \
      VORN_QUERY_NONE)                                                                                                \
    X(MYSQLI, nullptr, "mysqli_execute_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "execute_query",              \
      VORN_QUERY_ARGUMENT_PARAMS)                                                                                     \
    X(MYSQLI_OO, "mysqli", "commit", php_vorn_mysqli_in, php_vorn_mysqli_out, "commit", VORN_QUERY_COMMIT)            \
    X(MYSQLI_OO, "mysqli", "multi_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "multi_query",                     \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI_OO, "mysqli", "query", php_vorn_mysqli_in, php_vorn_mysqli_out, "query", VORN_QUERY_ARGUMENT)            \
    X(MYSQLI_OO, "mysqli", "real_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "real_query", VORN_QUERY_ARGUMENT)  \
    X(MYSQLI_OO, "mysqli", "rollback", php_vorn_mysqli_in, php_vorn_mysqli_out, "rollback", VORN_QUERY_ROLLBACK)      \
    X(MYSQLI_OO, "mysqli", "send_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "send_query", VORN_QUERY_ARGUMENT)  \
    X(MYSQLI_OO, "mysqli", "store_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "store_result", VORN_QUERY_NONE)  \
    X(MYSQLI_OO, "mysqli", "use_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "use_result", VORN_QUERY_NONE)      \
    X(MYSQLI_OO, "mysqli", "prepare", php_vorn_mysqli_in, php_vorn_mysqli_out, "prepare", VORN_QUERY_ARGUMENT)        \
    X(MYSQLI_OO, "mysqli", "execute_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "execute_query",                 \
      VORN_QUERY_ARGUMENT_PARAMS)                                                                                     \
    X(MYSQLI_OO, "mysqli_stmt", "prepare", php_vorn_mysqli_in, php_vorn_mysqli_out, "stmt_prepare",                   \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI_OO, "mysqli_stmt", "execute", php_vorn_mysqli_stmt_in, php_vorn_mysqli_out, "execute", VORN_QUERY_NONE)  \
    X(PDO, "pdo", "exec", php_vorn_pdo_in, php_vorn_pdo_out, "exec", VORN_QUERY_ARGUMENT)                             \
    X(PDO, "pdo", "query", php_vorn_pdo_in, php_vorn_pdo_out, "query", VORN_QUERY_ARGUMENT)                           \
    X(PDO, "pdo", "commit", php_vorn_pdo_in, php_vorn_pdo_out, "commit", VORN_QUERY_COMMIT)                           \
    X(PDO, "pdo", "rollback", php_vorn_pdo_in, php_vorn_pdo_out, "rollback", VORN_QUERY_ROLLBACK)                     \
    X(PDO, "pdostatement", "execute", php_vorn_pdostatement_in, php_vorn_pdostatement_out, "execute", VORN_QUERY_NONE) \
    X(ERROR_LOG, nullptr, "error_log", php_vorn_error_log_in, php_vorn_noop_out, "error_log", 0)
// clang-format on

#define VORN_WRAPPED_CALL_ROW(group, class_name, name, in, out, operation, variant) \
    php_vorn_wrapped_call{VORN_WRAP_GROUP_##group, class_name, name, in, out, operation, variant},
#define VORN_WRAPPED_CALL_ONE(...) +1

constexpr size_t kVornWrappedCallCount = 0 VORN_WRAPPED_CALLS(VORN_WRAPPED_CALL_ONE);

/* Indexed like the per-row state the framework keeps (the handler each row
 * replaced). */
constexpr std::array<php_vorn_wrapped_call, kVornWrappedCallCount> kVornWrappedCalls = {
    {VORN_WRAPPED_CALLS(VORN_WRAPPED_CALL_ROW)}};

#endif /* PHP_CORVATIDE_WRAP_TABLE_H */
