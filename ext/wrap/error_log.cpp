// The error_log() hooks. Request thread only.
#define VORN_LOG_UNIT "wrap"

#include "wrap/error_log.h"

#include <cstring>

#include "php_corvatide.h"
#include "request/trace_event.h"
#include "wrap/wrap_table.h"

namespace {

// Longest message an event carries; the logged line is not affected.
constexpr size_t kMessageLimit = 1024;

// Sent once error_log() has parsed its arguments: what it refuses, it
// reports itself, and no event is sent for it; what it converts (a number,
// an object's text) it has converted in place. Parsing them here first
// raised its deprecations twice, one of our own for a null destination,
// and sent events for calls it refused. `length` is the message's length
// before the trace id was appended to it, or -1.
void send_event(zend_execute_data *call, zend_long length) {
    zval *message = ZEND_CALL_ARG(call, 1);
    if (Z_TYPE_P(message) != IS_STRING) return;
    size_t size = length >= 0 ? static_cast<size_t>(length) : Z_STRLEN_P(message);
    char *cut = estrndup(Z_STRVAL_P(message), size < kMessageLimit ? size : kMessageLimit);
    vorn_kv_t pairs[] = {{VORN_KV_STRING, "Message", cut, 0}, {VORN_KV_END, nullptr, nullptr, 0}};
    php_vorn_trace_event(nullptr, "error_log", pairs, VORN_EVENT_BACKTRACE);
    efree(cut);
}

}  // namespace

long php_vorn_error_log_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row) {
    static_cast<void>(return_value);
    static_cast<void>(row);
    uint32_t count = ZEND_CALL_NUM_ARGS(call);
    if (count < 1 || count > 4) return -1;
    zval *first = ZEND_CALL_ARG(call, 1);
    // A scalar message becomes the text error_log() would make of it, so
    // that it gets the trace id too: no user code or diagnostic involved.
    if (!ZEND_ARG_USES_STRICT_TYPES() && (Z_TYPE_P(first) == IS_LONG || Z_TYPE_P(first) == IS_DOUBLE ||
                                          Z_TYPE_P(first) == IS_TRUE || Z_TYPE_P(first) == IS_FALSE)) {
        convert_to_string(first);
    }
    if (Z_TYPE_P(first) != IS_STRING) return -1;
    zend_long length = static_cast<zend_long>(Z_STRLEN_P(first));
    // The suffix alone, so that a message with NUL bytes (written whole to
    // a file) keeps them.
    char *suffix = php_vorn_log_append_trace_id("");
    if (suffix) {
        zend_string *tagged = zend_string_concat2(Z_STRVAL_P(first), Z_STRLEN_P(first), suffix, std::strlen(suffix));
        efree(suffix);
        zval_ptr_dtor(first);
        ZVAL_STR(first, tagged);
    }
    return length;
}

void php_vorn_error_log_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                            const php_vorn_wrapped_call &row) {
    static_cast<void>(snapshot);
    static_cast<void>(row);
    // A bool: error_log() took its arguments (it throws before it returns
    // anything else).
    if (VORN_G(tracing) && ZEND_CALL_NUM_ARGS(call) >= 1 &&
        (Z_TYPE_P(return_value) == IS_TRUE || Z_TYPE_P(return_value) == IS_FALSE)) {
        send_event(call, static_cast<zend_long>(entry));
    }
}

void php_vorn_noop_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                       const php_vorn_wrapped_call &row) {
    static_cast<void>(call);
    static_cast<void>(return_value);
    static_cast<void>(snapshot);
    static_cast<void>(entry);
    static_cast<void>(row);
}
