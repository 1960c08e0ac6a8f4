// Hooks of the phpredis family (layer "phpredis"): the methods of the class
// Redis. A pipeline or MULTI batch is one span: its opening call sends the
// entry event, every command queued in it an "info" event, and exec or
// discard the closing "info" event and, after the call, the exit.
//
// The batch state (redis_batch, redis_batch_open) lives in the request
// thread's globals and is cleared at every request start. The in-hooks read
// their arguments without parsing them: phpredis raises its own errors for
// bad arguments, and a second parse would raise them twice. Request thread
// only.
#include <cstdint>
#include <cstring>

#include "php_corvatide.h"
#include "request/trace_event.h"
#include "wrap/cache.h"
#include "wrap/wrap_table.h"

namespace {

constexpr const char *kLayer = "phpredis";

// An in-hook's result: what the out-hook owes.
constexpr long kNothingOwed = 0;  // no entry event, or an "info" inside a batch
constexpr long kExitOwed = 1;     // an entry event (or the "info" of a batch's end)
constexpr long kBatchOpened = 2;  // the entry event of a batch: its exit comes with exec or discard

// phpredis's Redis::MULTI.
constexpr zend_long kModeMulti = 1;

bool batch_open(void) {
    return (VORN_G(redis_batch) & 1) != 0;
}

// Whether the call's command is queued in the open batch: only those of
// the Redis object that opened it are. Another object's commands run at
// once on their own connection.
bool queued(zend_execute_data *call) {
    return batch_open() && Z_TYPE(call->This) == IS_OBJECT && Z_OBJ(call->This) == VORN_G(redis_batch_owner);
}

zval *first_argument(zend_execute_data *call) {
    if (ZEND_CALL_NUM_ARGS(call) < 1) return nullptr;
    zval *arg = ZEND_CALL_ARG(call, 1);
    ZVAL_DEREF(arg);
    return arg;
}

// A command's event: "entry" on its own, "info" inside a batch.
long send_command(zend_execute_data *call, const php_vorn_wrapped_call &row, const vorn_kv_t *more) {
    vorn_kv_t pairs[3];
    int count = 0;
    pairs[count++] = {VORN_KV_STRING, "KVOp", row.operation, 0};
    if (more) pairs[count++] = *more;
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    bool in_batch = queued(call);
    php_vorn_trace_event(kLayer, in_batch ? "info" : "entry", pairs, VORN_EVENT_FIXED_NAMES);
    return in_batch ? kNothingOwed : kExitOwed;
}

void open_batch(zend_execute_data *call, const char *operation) {
    VORN_G(redis_batch_open) = 1;
    VORN_G(redis_batch_owner) = Z_TYPE(call->This) == IS_OBJECT ? Z_OBJ(call->This) : nullptr;
    vorn_kv_t pairs[] = {{VORN_KV_STRING, "KVOp", operation, 0}, {VORN_KV_END, nullptr, nullptr, 0}};
    php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_FIXED_NAMES);
    VORN_G(redis_batch) |= 1;
}

void send_exit(const vorn_metadata_t *snapshot, const vorn_kv_t *more) {
    // Another object's command inside the batch leaves it open.
    if (!batch_open()) VORN_G(redis_batch_open) = 0;
    vorn_kv_t pairs[3];
    int count = 0;
    pairs[count++] = {VORN_KV_METADATA, "Edge", snapshot, 0};
    if (more) pairs[count++] = *more;
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
}

// Whether the out-hook sends the exit event. A batch whose opening call
// failed (no Redis object returned: the server is gone, the mode unknown)
// never opened: its span ends here.
bool exit_due(zend_execute_data *call, zval *return_value, long entry) {
    if (entry == kBatchOpened) {
        if (Z_TYPE_P(return_value) == IS_OBJECT) return false;
        VORN_G(redis_batch) &= ~1;
        return true;
    }
    return entry == kExitOwed && !queued(call);
}

// The mode argument of multi() as phpredis would read it in weak mode: false
// when it is of a type phpredis refuses.
bool multi_mode(zend_execute_data *call, zend_long *mode) {
    zval *arg = first_argument(call);
    *mode = kModeMulti;
    if (!arg) return true;
    switch (Z_TYPE_P(arg)) {
        case IS_LONG:
            *mode = Z_LVAL_P(arg);
            return true;
        case IS_TRUE:
        case IS_FALSE:
            *mode = Z_TYPE_P(arg) == IS_TRUE;
            return true;
        case IS_STRING:
            return is_numeric_string(Z_STRVAL_P(arg), Z_STRLEN_P(arg), mode, nullptr, false) == IS_LONG;
        default:
            return false;
    }
}

}  // namespace

void php_vorn_phpredis_request_start(void) {
    VORN_G(redis_batch) = 0;
    VORN_G(redis_batch_open) = 0;
    VORN_G(redis_batch_owner) = nullptr;
}

long php_vorn_phpredis_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    return send_command(call, row, nullptr);
}

long php_vorn_phpredis_in_connect(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    zval *host = first_argument(call);
    if (!host || Z_TYPE_P(host) != IS_STRING) return kNothingOwed;
    vorn_kv_t pair = {VORN_KV_STRING, "RemoteHost", Z_STRVAL_P(host), 0};
    return send_command(call, row, &pair);
}

// get, getbit, getrange, getset: the key comes first. Numbers are keys too
// (phpredis takes their text); other types are phpredis's to refuse.
long php_vorn_phpredis_in_get(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    zval *key = first_argument(call);
    if (!key || (Z_TYPE_P(key) != IS_STRING && Z_TYPE_P(key) != IS_LONG && Z_TYPE_P(key) != IS_DOUBLE)) {
        return kNothingOwed;
    }
    zend_string *text = zval_get_string(key);
    vorn_kv_t pair = {VORN_KV_STRING, "KVKey", ZSTR_VAL(text), 0};
    long owed = send_command(call, row, &pair);
    zend_string_release(text);
    return owed;
}

long php_vorn_phpredis_in_pipeline(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    if (VORN_G(redis_batch_open)) return kNothingOwed;
    open_batch(call, row.operation);
    return kBatchOpened;
}

long php_vorn_phpredis_in_multi(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    zend_long mode;
    if (VORN_G(redis_batch_open) || !multi_mode(call, &mode)) return kNothingOwed;
    open_batch(call, mode == kModeMulti ? row.operation : "pipeline");
    return kBatchOpened;
}

// exec and discard: inside a batch they end it; outside one they are
// commands of their own (phpredis answers them with an error).
long php_vorn_phpredis_in_batchend(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    if (!queued(call)) return send_command(call, row, nullptr);
    vorn_kv_t pairs[] = {{VORN_KV_STRING, "KVOp", row.operation, 0}, {VORN_KV_END, nullptr, nullptr, 0}};
    php_vorn_trace_event(kLayer, "info", pairs, VORN_EVENT_FIXED_NAMES);
    VORN_G(redis_batch) &= ~1;
    return kExitOwed;
}

void php_vorn_phpredis_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                           const php_vorn_wrapped_call &) {
    if (exit_due(call, return_value, entry)) send_exit(snapshot, nullptr);
}

// The reads' hit flag: 1 when the read returned data, 0 when phpredis
// answered false (no such key or member, an empty list) or an empty array;
// none when the call failed before returning anything.
void php_vorn_phpredis_out_with_stats(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot,
                                      long entry, const php_vorn_wrapped_call &) {
    if (!exit_due(call, return_value, entry)) return;
    int32_t hit = 1;
    switch (Z_TYPE_P(return_value)) {
        case IS_UNDEF:
        case IS_NULL:
            send_exit(snapshot, nullptr);
            return;
        case IS_FALSE:
            hit = 0;
            break;
        case IS_ARRAY:
            hit = zend_hash_num_elements(Z_ARRVAL_P(return_value)) > 0;
            break;
        default:
            break;
    }
    vorn_kv_t pair = {VORN_KV_INT, "KVHit", &hit, sizeof(hit)};
    send_exit(snapshot, &pair);
}
