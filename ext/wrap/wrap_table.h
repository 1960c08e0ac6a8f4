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
     * comes from, which key position, ...). A row without an operation
     * sends no events: it keeps what the family caches about an object in
     * step with the script's calls, so it acts in untraced requests too. */
    const char *operation;
    int variant;
};

/* The hooks the rows name. */
#include "wrap/cache.h"
#include "wrap/curl.h"
#include "wrap/database.h"
#include "wrap/error_log.h"

/* A Memcached method: the operation its events name and where its key and
 * server key are (positions from 0; -1: the server key is the key). */
#define VORN_MEMCACHED_CALL(X, name, operation, key_index, server_key_index)                   \
    X(MEMCACHED, "memcached", #name, php_vorn_memcached_in, php_vorn_memcached_out, operation, \
      php_vorn_memcached_variant(operation, key_index, server_key_index))
/* A Redis method of phpredis, named as its operation, with the hooks of its
 * kind: PLAIN commands, CONNECT, GET (the key first), STATS and GET_STATS
 * (reads whose exit tells whether they found data), the batch calls
 * PIPELINE and MULTI, and BATCHEND (exec, discard). */
#define VORN_PHPREDIS_CALL(X, name, kind) \
    X(PHPREDIS, "redis", #name, VORN_PHPREDIS_IN_##kind, VORN_PHPREDIS_OUT_##kind, #name, 0)
#define VORN_PHPREDIS_IN_PLAIN php_vorn_phpredis_in
#define VORN_PHPREDIS_OUT_PLAIN php_vorn_phpredis_out
#define VORN_PHPREDIS_IN_CONNECT php_vorn_phpredis_in_connect
#define VORN_PHPREDIS_OUT_CONNECT php_vorn_phpredis_out
#define VORN_PHPREDIS_IN_GET php_vorn_phpredis_in_get
#define VORN_PHPREDIS_OUT_GET php_vorn_phpredis_out
#define VORN_PHPREDIS_IN_GET_STATS php_vorn_phpredis_in_get
#define VORN_PHPREDIS_OUT_GET_STATS php_vorn_phpredis_out_with_stats
#define VORN_PHPREDIS_IN_STATS php_vorn_phpredis_in
#define VORN_PHPREDIS_OUT_STATS php_vorn_phpredis_out_with_stats
#define VORN_PHPREDIS_IN_PIPELINE php_vorn_phpredis_in_pipeline
#define VORN_PHPREDIS_OUT_PIPELINE php_vorn_phpredis_out
#define VORN_PHPREDIS_IN_MULTI php_vorn_phpredis_in_multi
#define VORN_PHPREDIS_OUT_MULTI php_vorn_phpredis_out
#define VORN_PHPREDIS_IN_BATCHEND php_vorn_phpredis_in_batchend
#define VORN_PHPREDIS_OUT_BATCHEND php_vorn_phpredis_out

/* X(group id, class, name, in-hook, out-hook, operation, variant), in the
 * order the framework installs them: by group, then as listed. Rows whose
 * target does not exist in the running engine (mysqli_send_query went with
 * PHP 5.3's libmysql) install nothing. */
// clang-format off
#define VORN_WRAPPED_CALLS(X)                                                                                         \
    X(MYSQLI, nullptr, "mysqli_commit", php_vorn_mysqli_in, php_vorn_mysqli_out, "commit", VORN_QUERY_COMMIT)         \
    X(MYSQLI, nullptr, "mysqli_multi_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "multi_query",                  \
      VORN_QUERY_MULTI)                                                                                               \
    X(MYSQLI, nullptr, "mysqli_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "query", VORN_QUERY_ARGUMENT)         \
    X(MYSQLI, nullptr, "mysqli_real_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "real_query",                    \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_rollback", php_vorn_mysqli_in, php_vorn_mysqli_out, "rollback", VORN_QUERY_ROLLBACK)   \
    X(MYSQLI, nullptr, "mysqli_send_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "send_query",                    \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_store_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "store_result",                \
      VORN_QUERY_NONE)                                                                                                \
    X(MYSQLI, nullptr, "mysqli_use_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "use_result", VORN_QUERY_NONE)   \
    X(MYSQLI, nullptr, "mysqli_prepare", php_vorn_mysqli_prepare_in, php_vorn_mysqli_prepare_out, "prepare",          \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI, nullptr, "mysqli_execute", php_vorn_mysqli_stmt_in, php_vorn_mysqli_out, "execute", VORN_QUERY_NONE)    \
    X(MYSQLI, nullptr, "mysqli_stmt_prepare", php_vorn_mysqli_prepare_in, php_vorn_mysqli_stmt_prepare_out,           \
      "stmt_prepare", VORN_QUERY_ARGUMENT)                                                                            \
    X(MYSQLI, nullptr, "mysqli_stmt_execute", php_vorn_mysqli_stmt_in, php_vorn_mysqli_out, "stmt_execute",           \
      VORN_QUERY_NONE)                                                                                                \
    X(MYSQLI, nullptr, "mysqli_execute_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "execute_query",              \
      VORN_QUERY_ARGUMENT_PARAMS)                                                                                     \
    X(MYSQLI_OO, "mysqli", "commit", php_vorn_mysqli_in, php_vorn_mysqli_out, "commit", VORN_QUERY_COMMIT)            \
    X(MYSQLI_OO, "mysqli", "multi_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "multi_query",                     \
      VORN_QUERY_MULTI)                                                                                               \
    X(MYSQLI_OO, "mysqli", "query", php_vorn_mysqli_in, php_vorn_mysqli_out, "query", VORN_QUERY_ARGUMENT)            \
    X(MYSQLI_OO, "mysqli", "real_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "real_query", VORN_QUERY_ARGUMENT)  \
    X(MYSQLI_OO, "mysqli", "rollback", php_vorn_mysqli_in, php_vorn_mysqli_out, "rollback", VORN_QUERY_ROLLBACK)      \
    X(MYSQLI_OO, "mysqli", "send_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "send_query", VORN_QUERY_ARGUMENT)  \
    X(MYSQLI_OO, "mysqli", "store_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "store_result", VORN_QUERY_NONE)  \
    X(MYSQLI_OO, "mysqli", "use_result", php_vorn_mysqli_in, php_vorn_mysqli_out, "use_result", VORN_QUERY_NONE)      \
    X(MYSQLI_OO, "mysqli", "prepare", php_vorn_mysqli_prepare_in, php_vorn_mysqli_prepare_out, "prepare",             \
      VORN_QUERY_ARGUMENT)                                                                                            \
    X(MYSQLI_OO, "mysqli", "execute_query", php_vorn_mysqli_in, php_vorn_mysqli_out, "execute_query",                 \
      VORN_QUERY_ARGUMENT_PARAMS)                                                                                     \
    X(MYSQLI_OO, "mysqli_stmt", "prepare", php_vorn_mysqli_prepare_in, php_vorn_mysqli_stmt_prepare_out,              \
      "stmt_prepare", VORN_QUERY_ARGUMENT)                                                                            \
    X(MYSQLI_OO, "mysqli_stmt", "execute", php_vorn_mysqli_stmt_in, php_vorn_mysqli_out, "execute", VORN_QUERY_NONE)  \
    X(PDO, "pdo", "exec", php_vorn_pdo_in, php_vorn_pdo_out, "exec", VORN_QUERY_ARGUMENT)                             \
    X(PDO, "pdo", "query", php_vorn_pdo_in, php_vorn_pdo_out, "query", VORN_QUERY_ARGUMENT)                           \
    X(PDO, "pdo", "commit", php_vorn_pdo_in, php_vorn_pdo_out, "commit", VORN_QUERY_COMMIT)                           \
    X(PDO, "pdo", "rollback", php_vorn_pdo_in, php_vorn_pdo_out, "rollback", VORN_QUERY_ROLLBACK)                     \
    X(PDO, "pdostatement", "execute", php_vorn_pdostatement_in, php_vorn_pdostatement_out, "execute", VORN_QUERY_NONE) \
    X(ERROR_LOG, nullptr, "error_log", php_vorn_error_log_in, php_vorn_error_log_out, "error_log", 0) \
    X(CURL, nullptr, "curl_exec", php_vorn_curl_in, php_vorn_curl_out, "exec", VORN_CURL_EXEC)                        \
    X(CURL, nullptr, "curl_setopt", php_vorn_curl_in, php_vorn_curl_out, "setopt", VORN_CURL_SETOPT)                  \
    X(CURL, nullptr, "curl_setopt_array", php_vorn_curl_in, php_vorn_curl_out, "setopt_array",                        \
      VORN_CURL_SETOPT_ARRAY)                                                                                         \
    X(CURL, nullptr, "curl_copy_handle", php_vorn_curl_in, php_vorn_curl_out, "copy_handle", VORN_CURL_COPY_HANDLE)   \
    X(CURL, nullptr, "curl_reset", php_vorn_curl_in, php_vorn_curl_out, "reset", VORN_CURL_RESET)                     \
    X(CURL, nullptr, "curl_multi_add_handle", php_vorn_curl_in, php_vorn_curl_out, "multi_add_handle",                \
      VORN_CURL_MULTI_ADD)                                                                                            \
    X(CURL, nullptr, "curl_multi_exec", php_vorn_curl_in, php_vorn_curl_out, "multi_exec", VORN_CURL_MULTI_EXEC)      \
    X(CURL, nullptr, "curl_multi_info_read", php_vorn_curl_in, php_vorn_curl_out, "multi_info_read",                  \
      VORN_CURL_MULTI_INFO_READ)                                                                                      \
    X(CURL, nullptr, "curl_multi_remove_handle", php_vorn_curl_in, php_vorn_curl_out, "multi_remove_handle",          \
      VORN_CURL_MULTI_REMOVE)                                                                                         \
    X(CURL, nullptr, "curl_multi_close", php_vorn_curl_in, php_vorn_curl_out, "multi_close", VORN_CURL_MULTI_CLOSE)   \
    X(MEMCACHED, "memcached", "addserver", php_vorn_memcached_servers_in, php_vorn_noop_out, nullptr, 0)              \
    X(MEMCACHED, "memcached", "addservers", php_vorn_memcached_servers_in, php_vorn_noop_out, nullptr, 0)             \
    X(MEMCACHED, "memcached", "resetserverlist", php_vorn_memcached_servers_in, php_vorn_noop_out, nullptr, 0)        \
    VORN_MEMCACHED_CALL(X, add, "add", 0, -1) VORN_MEMCACHED_CALL(X, addbykey, "add", 1, 0)                           \
    VORN_MEMCACHED_CALL(X, append, "append", 0, -1) VORN_MEMCACHED_CALL(X, appendbykey, "append", 1, 0)               \
    VORN_MEMCACHED_CALL(X, cas, "cas", 1, -1) VORN_MEMCACHED_CALL(X, casbykey, "cas", 2, 1)                           \
    VORN_MEMCACHED_CALL(X, decrement, "decr", 0, -1) VORN_MEMCACHED_CALL(X, delete, "delete", 0, -1)                  \
    VORN_MEMCACHED_CALL(X, deletebykey, "delete", 1, 0) VORN_MEMCACHED_CALL(X, get, "get", 0, -1)                     \
    VORN_MEMCACHED_CALL(X, getbykey, "get", 1, 0) VORN_MEMCACHED_CALL(X, increment, "incr", 0, -1)                    \
    VORN_MEMCACHED_CALL(X, prepend, "prepend", 0, -1) VORN_MEMCACHED_CALL(X, prependbykey, "prepend", 1, 0)           \
    VORN_MEMCACHED_CALL(X, replace, "replace", 0, -1) VORN_MEMCACHED_CALL(X, replacebykey, "replace", 1, 0)           \
    VORN_MEMCACHED_CALL(X, set, "set", 0, -1) VORN_MEMCACHED_CALL(X, setbykey, "set", 1, 0)                           \
    VORN_MEMCACHED_CALL(X, deletemulti, "delete", 0, -1) VORN_MEMCACHED_CALL(X, deletemultibykey, "delete", 1, 0)     \
    VORN_MEMCACHED_CALL(X, getdelayed, "get", 0, -1) VORN_MEMCACHED_CALL(X, getdelayedbykey, "get", 1, 0)             \
    VORN_MEMCACHED_CALL(X, getmulti, "get", 0, -1) VORN_MEMCACHED_CALL(X, getmultibykey, "get", 1, 0)                 \
    VORN_MEMCACHED_CALL(X, setmulti, "set", 0, -1) VORN_MEMCACHED_CALL(X, setmultibykey, "set", 1, 0)                 \
    VORN_PHPREDIS_CALL(X, open, CONNECT) VORN_PHPREDIS_CALL(X, auth, PLAIN) VORN_PHPREDIS_CALL(X, select, PLAIN)      \
    VORN_PHPREDIS_CALL(X, setoption, PLAIN) VORN_PHPREDIS_CALL(X, getoption, PLAIN)                                   \
    VORN_PHPREDIS_CALL(X, ping, PLAIN) VORN_PHPREDIS_CALL(X, close, PLAIN) VORN_PHPREDIS_CALL(X, connect, CONNECT)    \
    VORN_PHPREDIS_CALL(X, popen, CONNECT) VORN_PHPREDIS_CALL(X, pconnect, CONNECT)                                    \
    VORN_PHPREDIS_CALL(X, bgrewriteaof, PLAIN) VORN_PHPREDIS_CALL(X, bgsave, PLAIN)                                   \
    VORN_PHPREDIS_CALL(X, config, PLAIN) VORN_PHPREDIS_CALL(X, dbsize, PLAIN) VORN_PHPREDIS_CALL(X, flushall, PLAIN)  \
    VORN_PHPREDIS_CALL(X, flushdb, PLAIN) VORN_PHPREDIS_CALL(X, info, PLAIN) VORN_PHPREDIS_CALL(X, set, PLAIN)        \
    VORN_PHPREDIS_CALL(X, mset, PLAIN) VORN_PHPREDIS_CALL(X, append, PLAIN) VORN_PHPREDIS_CALL(X, bitcount, PLAIN)    \
    VORN_PHPREDIS_CALL(X, bitop, PLAIN) VORN_PHPREDIS_CALL(X, decr, PLAIN) VORN_PHPREDIS_CALL(X, decrby, PLAIN)       \
    VORN_PHPREDIS_CALL(X, get, GET_STATS) VORN_PHPREDIS_CALL(X, getbit, GET) VORN_PHPREDIS_CALL(X, getrange, GET)     \
    VORN_PHPREDIS_CALL(X, getset, GET_STATS) VORN_PHPREDIS_CALL(X, incr, PLAIN) VORN_PHPREDIS_CALL(X, incrby, PLAIN)  \
    VORN_PHPREDIS_CALL(X, incrbyfloat, PLAIN) VORN_PHPREDIS_CALL(X, mget, PLAIN)                                      \
    VORN_PHPREDIS_CALL(X, getmultiple, PLAIN) VORN_PHPREDIS_CALL(X, msetnx, PLAIN)                                    \
    VORN_PHPREDIS_CALL(X, setbit, PLAIN) VORN_PHPREDIS_CALL(X, setex, PLAIN) VORN_PHPREDIS_CALL(X, psetex, PLAIN)     \
    VORN_PHPREDIS_CALL(X, setnx, PLAIN) VORN_PHPREDIS_CALL(X, setrange, PLAIN) VORN_PHPREDIS_CALL(X, strlen, PLAIN)   \
    VORN_PHPREDIS_CALL(X, del, PLAIN) VORN_PHPREDIS_CALL(X, delete, PLAIN) VORN_PHPREDIS_CALL(X, dump, PLAIN)         \
    VORN_PHPREDIS_CALL(X, exists, PLAIN) VORN_PHPREDIS_CALL(X, expire, PLAIN)                                         \
    VORN_PHPREDIS_CALL(X, settimeout, PLAIN) VORN_PHPREDIS_CALL(X, pexpire, PLAIN)                                    \
    VORN_PHPREDIS_CALL(X, expireat, PLAIN) VORN_PHPREDIS_CALL(X, pexpireat, PLAIN)                                    \
    VORN_PHPREDIS_CALL(X, keys, PLAIN) VORN_PHPREDIS_CALL(X, getkeys, PLAIN) VORN_PHPREDIS_CALL(X, migrate, PLAIN)    \
    VORN_PHPREDIS_CALL(X, move, PLAIN) VORN_PHPREDIS_CALL(X, object, PLAIN) VORN_PHPREDIS_CALL(X, persist, PLAIN)     \
    VORN_PHPREDIS_CALL(X, randomkey, PLAIN) VORN_PHPREDIS_CALL(X, rename, PLAIN)                                      \
    VORN_PHPREDIS_CALL(X, renamekey, PLAIN) VORN_PHPREDIS_CALL(X, type, PLAIN) VORN_PHPREDIS_CALL(X, sort, PLAIN)     \
    VORN_PHPREDIS_CALL(X, ttl, PLAIN) VORN_PHPREDIS_CALL(X, pttl, PLAIN) VORN_PHPREDIS_CALL(X, restore, PLAIN)        \
    VORN_PHPREDIS_CALL(X, hset, PLAIN) VORN_PHPREDIS_CALL(X, hexists, PLAIN) VORN_PHPREDIS_CALL(X, hget, STATS)       \
    VORN_PHPREDIS_CALL(X, hgetall, PLAIN) VORN_PHPREDIS_CALL(X, hincrby, PLAIN)                                       \
    VORN_PHPREDIS_CALL(X, hincrbyfloat, PLAIN) VORN_PHPREDIS_CALL(X, hkeys, PLAIN)                                    \
    VORN_PHPREDIS_CALL(X, hlen, PLAIN) VORN_PHPREDIS_CALL(X, hmset, PLAIN) VORN_PHPREDIS_CALL(X, hmget, PLAIN)        \
    VORN_PHPREDIS_CALL(X, hsetnx, PLAIN) VORN_PHPREDIS_CALL(X, hvals, PLAIN) VORN_PHPREDIS_CALL(X, hdel, PLAIN)       \
    VORN_PHPREDIS_CALL(X, lset, PLAIN) VORN_PHPREDIS_CALL(X, linsert, PLAIN) VORN_PHPREDIS_CALL(X, lpush, PLAIN)      \
    VORN_PHPREDIS_CALL(X, lpushx, PLAIN) VORN_PHPREDIS_CALL(X, rpush, PLAIN) VORN_PHPREDIS_CALL(X, rpushx, PLAIN)     \
    VORN_PHPREDIS_CALL(X, lindex, STATS) VORN_PHPREDIS_CALL(X, lget, STATS) VORN_PHPREDIS_CALL(X, blpop, PLAIN)       \
    VORN_PHPREDIS_CALL(X, brpop, PLAIN) VORN_PHPREDIS_CALL(X, rpoplpush, STATS) VORN_PHPREDIS_CALL(X, llen, PLAIN)    \
    VORN_PHPREDIS_CALL(X, lsize, PLAIN) VORN_PHPREDIS_CALL(X, lpop, STATS) VORN_PHPREDIS_CALL(X, lrange, PLAIN)       \
    VORN_PHPREDIS_CALL(X, lgetrange, PLAIN) VORN_PHPREDIS_CALL(X, lrem, PLAIN) VORN_PHPREDIS_CALL(X, lremove, PLAIN)  \
    VORN_PHPREDIS_CALL(X, ltrim, PLAIN) VORN_PHPREDIS_CALL(X, listtrim, PLAIN) VORN_PHPREDIS_CALL(X, rpop, STATS)     \
    VORN_PHPREDIS_CALL(X, brpoplpush, STATS) VORN_PHPREDIS_CALL(X, sadd, PLAIN) VORN_PHPREDIS_CALL(X, scard, PLAIN)   \
    VORN_PHPREDIS_CALL(X, ssize, PLAIN) VORN_PHPREDIS_CALL(X, sdiff, PLAIN) VORN_PHPREDIS_CALL(X, sdiffstore, PLAIN)  \
    VORN_PHPREDIS_CALL(X, sinter, PLAIN) VORN_PHPREDIS_CALL(X, sinterstore, PLAIN)                                    \
    VORN_PHPREDIS_CALL(X, sismember, PLAIN) VORN_PHPREDIS_CALL(X, scontains, PLAIN)                                   \
    VORN_PHPREDIS_CALL(X, smembers, PLAIN) VORN_PHPREDIS_CALL(X, sgetmembers, PLAIN)                                  \
    VORN_PHPREDIS_CALL(X, smove, PLAIN) VORN_PHPREDIS_CALL(X, spop, STATS) VORN_PHPREDIS_CALL(X, srandmember, STATS)  \
    VORN_PHPREDIS_CALL(X, srem, PLAIN) VORN_PHPREDIS_CALL(X, sremove, PLAIN) VORN_PHPREDIS_CALL(X, sunion, PLAIN)     \
    VORN_PHPREDIS_CALL(X, sunionstore, PLAIN) VORN_PHPREDIS_CALL(X, zadd, PLAIN) VORN_PHPREDIS_CALL(X, zcard, PLAIN)  \
    VORN_PHPREDIS_CALL(X, zsize, PLAIN) VORN_PHPREDIS_CALL(X, zcount, PLAIN) VORN_PHPREDIS_CALL(X, zincrby, PLAIN)    \
    VORN_PHPREDIS_CALL(X, zinter, PLAIN) VORN_PHPREDIS_CALL(X, zrange, PLAIN)                                         \
    VORN_PHPREDIS_CALL(X, zrangebyscore, PLAIN) VORN_PHPREDIS_CALL(X, zrevrangebyscore, PLAIN)                        \
    VORN_PHPREDIS_CALL(X, zrank, PLAIN) VORN_PHPREDIS_CALL(X, zrevrank, PLAIN) VORN_PHPREDIS_CALL(X, zrem, PLAIN)     \
    VORN_PHPREDIS_CALL(X, zdelete, PLAIN) VORN_PHPREDIS_CALL(X, zremrangebyrank, PLAIN)                               \
    VORN_PHPREDIS_CALL(X, zdeleterangebyrank, PLAIN) VORN_PHPREDIS_CALL(X, zremrangebyscore, PLAIN)                   \
    VORN_PHPREDIS_CALL(X, zdeleterangebyscore, PLAIN) VORN_PHPREDIS_CALL(X, zrevrange, PLAIN)                         \
    VORN_PHPREDIS_CALL(X, zscore, PLAIN) VORN_PHPREDIS_CALL(X, zunion, PLAIN)                                         \
    VORN_PHPREDIS_CALL(X, psubscribe, PLAIN) VORN_PHPREDIS_CALL(X, subscribe, PLAIN)                                  \
    VORN_PHPREDIS_CALL(X, publish, PLAIN) VORN_PHPREDIS_CALL(X, unsubscribe, PLAIN)                                   \
    VORN_PHPREDIS_CALL(X, punsubscribe, PLAIN) VORN_PHPREDIS_CALL(X, pipeline, PIPELINE)                              \
    VORN_PHPREDIS_CALL(X, multi, MULTI) VORN_PHPREDIS_CALL(X, exec, BATCHEND)                                         \
    VORN_PHPREDIS_CALL(X, discard, BATCHEND) VORN_PHPREDIS_CALL(X, watch, PLAIN)                                      \
    VORN_PHPREDIS_CALL(X, unwatch, PLAIN) VORN_PHPREDIS_CALL(X, eval, PLAIN) VORN_PHPREDIS_CALL(X, evalsha, PLAIN)    \
    VORN_PHPREDIS_CALL(X, script, PLAIN) VORN_PHPREDIS_CALL(X, getlasterror, PLAIN)                                   \
    VORN_PHPREDIS_CALL(X, clearlasterror, PLAIN) VORN_PHPREDIS_CALL(X, _prefix, PLAIN)                                \
    VORN_PHPREDIS_CALL(X, _unserialize, PLAIN)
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
