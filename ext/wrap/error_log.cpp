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

void send_event(zend_execute_data *call) {
    char *message = nullptr;
    size_t length = 0;
    zend_long type = 0;
    char *destination = nullptr;
    size_t destination_length = 0;
    char *headers = nullptr;
    size_t headers_length = 0;
    // error_log() parses the same way right after: what it refuses, it
    // reports itself, and no event is sent for it.
    if (zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_CALL_NUM_ARGS(call), "s|lss", &message, &length, &type,
                                 &destination, &destination_length, &headers, &headers_length) == FAILURE)
        return;
    char *cut = estrndup(message, length < kMessageLimit ? length : kMessageLimit);
    vorn_kv_t pairs[] = {{VORN_KV_STRING, "Message", cut, 0}, {VORN_KV_END, nullptr, nullptr, 0}};
    php_vorn_trace_event(nullptr, "error_log", pairs, VORN_EVENT_BACKTRACE);
    efree(cut);
}

}  // namespace

long php_vorn_error_log_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row) {
    static_cast<void>(return_value);
    static_cast<void>(row);
    if (VORN_G(tracing)) send_event(call);
    if (ZEND_CALL_NUM_ARGS(call) < 1) return 0;
    zval *first = ZEND_CALL_ARG(call, 1);
    if (Z_TYPE_P(first) != IS_STRING) return 0;
    char *tagged = php_vorn_log_append_trace_id(Z_STRVAL_P(first));
    if (tagged) {
        zval_ptr_dtor(first);
        ZVAL_STRING(first, tagged);
        efree(tagged);
    }
    return 0;
}

void php_vorn_noop_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                       const php_vorn_wrapped_call &row) {
    static_cast<void>(call);
    static_cast<void>(return_value);
    static_cast<void>(snapshot);
    static_cast<void>(entry);
    static_cast<void>(row);
}
