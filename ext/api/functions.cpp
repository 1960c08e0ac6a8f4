// The corvatide_* functions scripts call (declared in corvatide.stub.php):
// reading and continuing the trace context, starting and ending traces,
// the script's own events, the transaction name, readiness, custom metrics
// and the log trace id. Request thread only.
//
// No C++ object with a destructor lives in these frames: converting an
// argument may run a script's __toString(), which may bail out.
#define VORN_LOG_UNIT "api"

#include <climits>
#include <cstring>

#include "api/info_pairs.h"
#include "corvatide_arginfo.h"
#include "errors/errors.h"
#include "laravel/laravel.h"
#include "module/startup.h"
#include "php_corvatide.h"
#include "request/request.h"
#include "request/trace_event.h"
#include "vorn/metadata.h"
#include "vorn/reporter.h"
#include "vorn/span.h"
#include "vorn/timing.h"

namespace {

// Room for the X-Trace text of the context.
constexpr size_t kContextText = 512;
// Error pairs corvatide_log_error() appends.
constexpr int kErrorPairs = 5;
// Buffers of the error type names.
constexpr size_t kTypeName = 25;

// Shared warning for every function that needs corvatide_start_trace() to have run first.
void not_started_warning(void) {
    zend_error(E_WARNING, "Tracing has not yet been started, call corvatide_start_trace()");
}

// Name of the PHP function now executing, so warnings from shared helpers name the function the
// script called.
const char *function_name(void) {
    return get_active_function_name();
}

// Copies at most VORN_TRANSACTION_NAME_MAX bytes and terminates the text; the terminator is
// written at field[length], so that limit must stay below the 256-byte field size.
void copy_transaction_name(char (&field)[256], const char *name, size_t length) {
    if (length > VORN_TRANSACTION_NAME_MAX) length = VORN_TRANSACTION_NAME_MAX;
    std::memcpy(field, name, length);
    field[length] = '\0';
}

// Saturates instead of wrapping: on a 64-bit build 5000000000 becomes INT_MAX (2147483647) and
// -5000000000 becomes INT_MIN.
int clamp_int(zend_long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The event functions' common end: started and tracing checked, then one
// event. Returns through `return_value`.
void send_logged_event(zval *return_value, const char *layer, const char *label, php_vorn_info_pairs *pairs,
                       int flags) {
    // Not started: warning and false. Started but not sampled: false without a warning. Only
    // otherwise is the event sent and true returned.
    if (!VORN_G(trace_started)) {
        not_started_warning();
        RETVAL_FALSE;
    } else if (!VORN_G(tracing)) {
        RETVAL_FALSE;
    } else {
        // An empty layer is passed as null, so the event carries no layer.
        php_vorn_trace_event(layer && layer[0] ? layer : nullptr, label, pairs->pairs, flags);
        RETVAL_TRUE;
    }
}

// Custom metric tags from an array: keys and values as texts.
vorn_metric_tag *metric_tags(HashTable *tags, php_vorn_info_pairs *owner, size_t *count) {
    *count = 0;
    // No tags, or an empty array, gives null with a count of zero; otherwise one record per
    // element is allocated up front.
    if (!tags || zend_hash_num_elements(tags) == 0) return nullptr;
    auto *records =
        static_cast<vorn_metric_tag *>(safe_emalloc(zend_hash_num_elements(tags), sizeof(vorn_metric_tag), 0));
    zend_string *key;
    zend_ulong index;
    zval *value;
    // clang-format off
    ZEND_HASH_FOREACH_KEY_VAL_IND(tags, index, key, value) {
        // Integer keys become their decimal text; that text and each converted value are kept in
        // `owner`, which must outlive the records that point into it.
        const char *name = key ? ZSTR_VAL(key)
                               : php_vorn_info_pairs_keep(owner, zend_long_to_str(static_cast<zend_long>(index)));
        ZVAL_DEREF(value);
        const char *text = php_vorn_info_pairs_keep(owner, zval_get_string(value));
        // A throwing __toString() stops the walk; `count` then covers only fully converted tags,
        // and the caller skips the metric because an exception is pending.
        if (EG(exception)) break;
        records[(*count)++] = {name, text};
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    return records;
}

// Shared body of corvatide_metric_summary (summary true: name and value, then count, host tag,
// service and tags) and corvatide_metric_increment (the same without value). True is returned when
// the reporting call returns nonzero.
void metric(INTERNAL_FUNCTION_PARAMETERS, bool summary) {
    zend_string *name;
    double value = 0;
    zend_long count = 1;
    bool host_tag = false;
    zend_string *service = nullptr;
    HashTable *tags = nullptr;
    if (summary) {
        ZEND_PARSE_PARAMETERS_START(2, 6)
        Z_PARAM_STR(name)
        Z_PARAM_DOUBLE(value)
        Z_PARAM_OPTIONAL
        Z_PARAM_LONG(count)
        Z_PARAM_BOOL(host_tag)
        Z_PARAM_STR(service)
        Z_PARAM_ARRAY_HT_OR_NULL(tags)
        ZEND_PARSE_PARAMETERS_END();
    } else {
        ZEND_PARSE_PARAMETERS_START(1, 5)
        Z_PARAM_STR(name)
        Z_PARAM_OPTIONAL
        Z_PARAM_LONG(count)
        Z_PARAM_BOOL(host_tag)
        Z_PARAM_STR(service)
        Z_PARAM_ARRAY_HT_OR_NULL(tags)
        ZEND_PARSE_PARAMETERS_END();
    }
    if (ZSTR_LEN(name) == 0) {
        zend_error(E_WARNING, "%s() expects name to not be an empty string", function_name());
        RETURN_FALSE;
    }
    // Owns the texts the tag records borrow; it is released only after the metric call has used
    // them.
    php_vorn_info_pairs owner = {};
    array_init(&owner.owned);
    size_t tag_count = 0;
    vorn_metric_tag *records = metric_tags(tags, &owner, &tag_count);
    int rc = 0;
    if (!EG(exception)) {
        // An empty service name is passed as null.
        const char *service_name = service && ZSTR_LEN(service) ? ZSTR_VAL(service) : nullptr;
        // count is clamped to int, so a huge count is sent as INT_MAX rather than wrapped.
        rc = summary ? vorn_custom_metric_summary(ZSTR_VAL(name), value, clamp_int(count), host_tag, service_name,
                                                  records, tag_count)
                     : vorn_custom_metric_increment(ZSTR_VAL(name), clamp_int(count), host_tag, service_name, records,
                                                    tag_count);
    }
    if (records) efree(records);
    php_vorn_info_pairs_release(&owner);
    // rc stays 0, and false is returned, when converting a tag threw.
    RETURN_BOOL(rc != 0);
}

// corvatide_log() and its entry and exit forms, after parsing.
void log_event(zval *return_value, const char *function, const char *layer, const char *label, zval *info,
               zval *backtrace, zval *edge, int backtrace_flag) {
    php_vorn_info_pairs pairs;
    // On failure the parser has already warned and left nothing to release.
    if (!php_vorn_info_pairs_parse(&pairs, function, info, backtrace, edge, &backtrace_flag, 0)) RETURN_NULL();
    // An empty label is refused only when an event would really be sent; with no trace or no
    // sampling the call falls through to send_logged_event, which returns false.
    if (VORN_G(trace_started) && VORN_G(tracing) && !label[0]) {
        zend_error(E_WARNING, "%s() expects label names to not be empty strings", function);
        php_vorn_info_pairs_release(&pairs);
        RETURN_NULL();
    }
    // backtrace_flag starts as the caller's choice; parsing may replace it, with a boolean
    // argument's truth or with 0 when explicit frames are sent in its place.
    send_logged_event(return_value, layer, label, &pairs, backtrace_flag ? VORN_EVENT_BACKTRACE : 0);
    php_vorn_info_pairs_release(&pairs);
}

// True, after a warning naming `function`, when `layer` is empty.
bool empty_layer(const zend_string *layer, const char *function) {
    if (ZSTR_LEN(layer)) return false;
    zend_error(E_WARNING, "%s() expects layer name to not be an empty string", function);
    return true;
}

// null, false and true all ask for a backtrace: only frames of the
// script's own replace it.
zval *frames_only(zval *backtrace) {
    // Returning null for booleans keeps the parser from touching backtrace_flag, so the caller's
    // initial 1 stands; for frames the original zval is returned, not the dereferenced one.
    if (!backtrace) return nullptr;
    zval *value = backtrace;
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_TRUE || Z_TYPE_P(value) == IS_FALSE ? nullptr
                                                                                                   : backtrace;
}

// corvatide_log_entry() (layer, info, backtrace: `max_args` 3) and
// corvatide_log_exit() (and edge: 4).
void span_event(INTERNAL_FUNCTION_PARAMETERS, const char *label, uint32_t max_args) {
    zend_string *layer;
    zval *info = nullptr;
    zval *backtrace = nullptr;
    zval *edge = nullptr;
    // With max_args 3 the edge slot can never be filled and stays null.
    ZEND_PARSE_PARAMETERS_START(1, max_args)
    Z_PARAM_STR(layer)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(info)
    Z_PARAM_ZVAL(backtrace)
    Z_PARAM_ZVAL(edge)
    ZEND_PARSE_PARAMETERS_END();
    if (empty_layer(layer, function_name())) RETURN_NULL();
    // Both forms start with the backtrace flag set; the layer has already been checked not to be
    // empty.
    log_event(return_value, function_name(), ZSTR_VAL(layer), label, info, backtrace, edge, 1);
}

}  // namespace

PHP_FUNCTION(corvatide_get_context)
{
    ZEND_PARSE_PARAMETERS_NONE();
    if (!VORN_G(trace_started)) {
        not_started_warning();
        RETURN_FALSE;
    }
    // Started but not sampled: false without a warning.
    if (!VORN_G(tracing)) RETURN_FALSE;
    // Formatted into a 512-byte stack buffer; a formatting failure returns false.
    char text[kContextText];
    if (vorn_metadata_tostr(vorn_context_get(), text, sizeof(text)) != 0) RETURN_FALSE;
    RETURN_STRING(text);
}

PHP_FUNCTION(corvatide_set_context)
{
    zend_string *context;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(context)
    ZEND_PARSE_PARAMETERS_END();
    // After a start, an unsampled trace refuses the context; before a start the text is still
    // accepted and kept for later.
    if (VORN_G(trace_started) && !VORN_G(tracing)) RETURN_FALSE;
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    // The text is parsed here only to validate it and, with a trace running, to apply it; the
    // parsed record is destroyed on every path.
    if (vorn_metadata_fromstr(&md, ZSTR_VAL(context), ZSTR_LEN(context)) != 0) {
        vorn_metadata_destroy(&md);
        zend_error(E_WARNING, "Context %s is not valid and cannot be set", ZSTR_VAL(context));
        RETURN_FALSE;
    }
    // With a trace running the context is applied at once; before a start the raw text replaces
    // any earlier pending_xtrace, copied onto the request heap.
    if (VORN_G(trace_started)) {
        vorn_context_set(&md);
    } else {
        php_vorn_release_request_text(VORN_G(pending_xtrace));
        VORN_G(pending_xtrace) = estrndup(ZSTR_VAL(context), ZSTR_LEN(context));
    }
    vorn_metadata_destroy(&md);
    RETURN_TRUE;
}

PHP_FUNCTION(corvatide_set_transaction_name)
{
    zend_string *name;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    if (!VORN_G(trace_started)) {
        zend_error(E_WARNING, "Transaction name can only be set for active traces");
        RETURN_FALSE;
    }
    if (ZSTR_LEN(name) == 0) {
        zend_error(E_WARNING, "Transaction name cannot be empty");
        RETURN_FALSE;
    }
    // Stored cut to VORN_TRANSACTION_NAME_MAX bytes; corvatide_start_trace clears it again.
    copy_transaction_name(VORN_G(custom_transaction_name), ZSTR_VAL(name), ZSTR_LEN(name));
    RETURN_TRUE;
}

PHP_FUNCTION(corvatide_start_trace)
{
    zend_string *layer;
    zend_string *xtrace = nullptr;
    zval *info = nullptr;
    zval *backtrace = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 4)
    Z_PARAM_STR(layer)
    Z_PARAM_OPTIONAL
    Z_PARAM_STR(xtrace)
    Z_PARAM_ZVAL(info)
    Z_PARAM_ZVAL(backtrace)
    ZEND_PARSE_PARAMETERS_END();

    // The spans the Laravel hooks opened belong to the trace that ends (or
    // to no trace): their exits must not land in the new one.
    vorn_laravel_close_all_spans(0);
    // A sampled trace still running has its span recorded from span_start to now and is ended with
    // no extra pairs before the new trace starts.
    if (VORN_G(tracing)) {
        zend_error(E_WARNING,
                   "A trace was already active, corvatide_start_trace ending previous trace and may start a new trace");
        php_vorn_record_span(static_cast<long>(VORN_G(span_start)), vorn_span_stop());
        php_vorn_end_trace(nullptr, 0, 0);
    } else if (VORN_G(trace_started)) {
        zend_error(E_NOTICE,
                   "Either use_custom_start_trace is off or corvatide_start_trace was previously called, may start a "
                   "new trace");
    }
    // Set before the layer check, so even a refused call leaves the request marked as started.
    VORN_G(trace_started) = 1;
    if (ZSTR_LEN(layer) == 0) {
        zend_error(E_WARNING, "%s() expects label and layer names to not be empty strings", function_name());
        RETURN_NULL();
    }
    int backtrace_flag = 1;
    php_vorn_info_pairs pairs;
    // A parse failure returns null after its warning, with trace_started set but no trace begun.
    if (!php_vorn_info_pairs_parse(&pairs, function_name(), info, backtrace, nullptr, &backtrace_flag, 0))
        RETURN_NULL();

    int sample_rate = 0;
    int sample_source = 0;
    // A missing xtrace is passed as empty text; the sample rate and its source come back through
    // the two out-parameters.
    php_vorn_start_trace(ZSTR_VAL(layer), xtrace ? ZSTR_VAL(xtrace) : "", &sample_rate, &sample_source, pairs.pairs,
                         pairs.count, backtrace_flag ? VORN_EVENT_BACKTRACE : 0);
    php_vorn_info_pairs_release(&pairs);
    // Both names are cleared for the new trace and the span clock restarts; corvatide_end_trace
    // measures from span_start.
    VORN_G(transaction_name)[0] = '\0';
    VORN_G(custom_transaction_name)[0] = '\0';
    VORN_G(span_start) = vorn_span_start();

    // Returns an array with the keys sample_rate and sample_source.
    array_init(return_value);
    add_assoc_long(return_value, "sample_rate", sample_rate);
    add_assoc_long(return_value, "sample_source", sample_source);
}

PHP_FUNCTION(corvatide_end_trace)
{
    // Taken first: the span ends when the script asks.
    long now = vorn_span_stop();
    zval *info = nullptr;
    zval *backtrace = nullptr;
    zval *edge = nullptr;
    zend_string *transaction_name = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 4)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(info)
    Z_PARAM_ZVAL(backtrace)
    Z_PARAM_ZVAL(edge)
    Z_PARAM_STR(transaction_name)
    ZEND_PARSE_PARAMETERS_END();

    // Stored before the started check, so the name is kept even when the call then fails.
    if (transaction_name && ZSTR_LEN(transaction_name))
        copy_transaction_name(VORN_G(custom_transaction_name), ZSTR_VAL(transaction_name), ZSTR_LEN(transaction_name));
    if (!VORN_G(trace_started)) {
        not_started_warning();
        RETURN_FALSE;
    }
    // Cleared before the tracing check, so an unsampled trace is marked ended too and a second
    // call warns.
    VORN_G(trace_started) = 0;
    vorn_laravel_close_all_spans(0);
    // Unsampled: false, with no span recorded.
    if (!VORN_G(tracing)) RETURN_FALSE;
    int backtrace_flag = 1;
    php_vorn_info_pairs pairs;
    // A parse failure returns null with trace_started already cleared and the trace not ended.
    if (!php_vorn_info_pairs_parse(&pairs, function_name(), info, backtrace, edge, &backtrace_flag, 0)) RETURN_NULL();
    // The span runs from span_start to the time taken on entry, before argument parsing.
    php_vorn_record_span(static_cast<long>(VORN_G(span_start)), now);
    php_vorn_end_trace(pairs.pairs, pairs.count, backtrace_flag ? VORN_EVENT_BACKTRACE : 0);
    php_vorn_info_pairs_release(&pairs);
    RETURN_TRUE;
}

PHP_FUNCTION(corvatide_is_tracing)
{
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_BOOL(VORN_G(tracing));
}

PHP_FUNCTION(corvatide_trace_started)
{
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_BOOL(VORN_G(trace_started));
}

PHP_FUNCTION(corvatide_is_ready)
{
    zend_long timeout = 0;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(timeout)
    ZEND_PARSE_PARAMETERS_END();
    // A negative wait would read as some 50 days once unsigned: no wait.
    if (timeout < 0) timeout = 0;
    // Capped so the cast to unsigned int keeps the value; any larger timeout is passed as
    // UINT_MAX.
    if (static_cast<zend_ulong>(timeout) > UINT_MAX) timeout = UINT_MAX;
    // Never ready without the library: asking it would start it with
    // compiled-in defaults.
    if (!php_vorn_library_started) RETURN_FALSE;
    // The library's answer is returned as a boolean, with nonzero meaning ready.
    RETURN_BOOL(vorn_is_ready(static_cast<unsigned int>(timeout)) != 0);
}

PHP_FUNCTION(corvatide_log)
{
    char *label = nullptr;
    size_t label_length = 0;
    zval *info = nullptr;
    bool backtrace_wanted = true;
    // The older form corvatide_log(label, info[, backtrace]): no layer.
    if (zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_NUM_ARGS(), "sz|b", &label, &label_length, &info,
                                 &backtrace_wanted) == SUCCESS) {
        zval *table = info;
        ZVAL_DEREF(table);
        // The older form is taken only when the second argument is an array, or an object with a
        // property table; any other value falls through and is parsed as label text.
        if (Z_TYPE_P(table) == IS_ARRAY ||
            (Z_TYPE_P(table) == IS_OBJECT && Z_OBJ_HT_P(table)->get_properties(Z_OBJ_P(table)))) {
            php_error_docref(nullptr, E_DEPRECATED,
                             "This function signature is deprecated, please use corvatide_log(string layer, string "
                             "label[, mixed info = null, mixed backtrace = null, mixed edge = null])");
            // The older form has no layer, backtrace or edge; its boolean third argument becomes
            // the backtrace flag directly.
            log_event(return_value, function_name(), nullptr, label, info, nullptr, nullptr, backtrace_wanted);
            return;
        }
    }
    zend_string *layer;
    zend_string *label_text;
    zval *backtrace = nullptr;
    zval *edge = nullptr;
    // The older-form attempt may have pointed info at the second argument; it is reset so an
    // omitted info stays null.
    info = nullptr;
    ZEND_PARSE_PARAMETERS_START(2, 5)
    Z_PARAM_STR(layer)
    Z_PARAM_STR(label_text)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(info)
    Z_PARAM_ZVAL(backtrace)
    Z_PARAM_ZVAL(edge)
    ZEND_PARSE_PARAMETERS_END();
    log_event(return_value, function_name(), ZSTR_VAL(layer), ZSTR_VAL(label_text), info, backtrace, edge, 1);
}

PHP_FUNCTION(corvatide_log_entry)
{ span_event(INTERNAL_FUNCTION_PARAM_PASSTHRU, "entry", 3); }

PHP_FUNCTION(corvatide_log_exit)
{ span_event(INTERNAL_FUNCTION_PARAM_PASSTHRU, "exit", 4); }

PHP_FUNCTION(corvatide_log_error)
{
    zend_string *layer;
    zend_string *message;
    zend_long code;
    zval *info = nullptr;
    zval *backtrace = nullptr;
    zval *edge = nullptr;
    ZEND_PARSE_PARAMETERS_START(3, 6)
    Z_PARAM_STR(layer)
    Z_PARAM_STR(message)
    Z_PARAM_LONG(code)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(info)
    Z_PARAM_ZVAL(backtrace)
    Z_PARAM_ZVAL(edge)
    ZEND_PARSE_PARAMETERS_END();
    if (empty_layer(layer, function_name())) RETURN_NULL();
    int backtrace_flag = 1;
    php_vorn_info_pairs pairs;
    // Room for five extra pairs, one for each php_vorn_info_pairs_add call below; adds beyond the
    // room asked for are ignored.
    if (!php_vorn_info_pairs_parse(&pairs, function_name(), info, frames_only(backtrace), edge, &backtrace_flag,
                                   kErrorPairs))
        RETURN_NULL();
    // The code is clamped to int, then mapped to an error class name, an error name and a
    // severity; each name goes into a 25-byte buffer.
    int type = clamp_int(code);
    char error_class[kTypeName];
    char error_name[kTypeName];
    php_vorn_get_errorclass(type, error_class, sizeof(error_class));
    php_vorn_get_errorstr(type, error_name, sizeof(error_name));
    int severity = php_vorn_get_severity(type);
    php_vorn_info_pairs_add(&pairs, VORN_KV_STRING, "Spec", "error", 0);
    php_vorn_info_pairs_add(&pairs, VORN_KV_STRING, "ErrorClass", error_class, 0);
    php_vorn_info_pairs_add(&pairs, VORN_KV_STRING, "ErrorMsg", ZSTR_VAL(message), 0);
    php_vorn_info_pairs_add(&pairs, VORN_KV_INT, "ErrorLevel", &severity, sizeof(int));
    php_vorn_info_pairs_add(&pairs, VORN_KV_STRING, "PHPErrorCode", error_name, 0);
    // FORCE_BACKTRACE is always set; the plain BACKTRACE flag is cleared only when explicit frames
    // were passed.
    int flags = VORN_EVENT_FORCE_BACKTRACE | (backtrace_flag ? VORN_EVENT_BACKTRACE : 0);
    send_logged_event(return_value, ZSTR_VAL(layer), "error", &pairs, flags);
    php_vorn_info_pairs_release(&pairs);
}

PHP_FUNCTION(corvatide_log_exception)
{
    zend_string *layer;
    zval *exception;
    zval *info = nullptr;
    zval *backtrace = nullptr;
    zval *edge = nullptr;
    ZEND_PARSE_PARAMETERS_START(2, 5)
    Z_PARAM_STR(layer)
    Z_PARAM_OBJECT_OF_CLASS(exception, zend_ce_exception)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(info)
    Z_PARAM_ZVAL(backtrace)
    Z_PARAM_ZVAL(edge)
    ZEND_PARSE_PARAMETERS_END();
    if (empty_layer(layer, function_name())) RETURN_NULL();
    int backtrace_flag = 1;
    php_vorn_info_pairs pairs;
    // Room for three extra pairs: ErrorClass, ErrorMsg and the exception's own trace.
    if (!php_vorn_info_pairs_parse(&pairs, function_name(), info, frames_only(backtrace), edge, &backtrace_flag, 3))
        RETURN_NULL();
    // Without a sampled trace the event call only warns or returns false, so the exception is
    // never read.
    if (!VORN_G(trace_started) || !VORN_G(tracing)) {
        send_logged_event(return_value, nullptr, "error", &pairs, 0);
        php_vorn_info_pairs_release(&pairs);
        return;
    }
    // The properties that Exception's final getters return, read directly.
    zend_object *object = Z_OBJ_P(exception);
    zval *message_slot = php_vorn_throwable_property(object, "message");
    zval *file_slot = php_vorn_throwable_property(object, "file");
    zval *line_slot = php_vorn_throwable_property(object, "line");
    zend_string *message = message_slot ? zval_get_string(message_slot) : ZSTR_EMPTY_ALLOC();
    zend_string *file = file_slot ? zval_get_string(file_slot) : ZSTR_EMPTY_ALLOC();
    zend_long line = line_slot ? zval_get_long(line_slot) : 0;
    php_vorn_info_pairs_keep(&pairs, message);
    php_vorn_info_pairs_keep(&pairs, file);
    zend_string *text = ZSTR_LEN(message)
                            ? zend_strpprintf(0, "exception '%s' with message '%s' in %s:" ZEND_LONG_FMT,
                                              ZSTR_VAL(object->ce->name), ZSTR_VAL(message), ZSTR_VAL(file), line)
                            : zend_strpprintf(0, "exception '%s' in %s:" ZEND_LONG_FMT, ZSTR_VAL(object->ce->name),
                                              ZSTR_VAL(file), line);
    php_vorn_info_pairs_add(&pairs, VORN_KV_STRING, "ErrorClass", ZSTR_VAL(object->ce->name), 0);
    php_vorn_info_pairs_add(&pairs, VORN_KV_STRING, "ErrorMsg", php_vorn_info_pairs_keep(&pairs, text), 0);
    // The exception's trace is added only while the flag is set; explicit frames were already
    // added by the parser, which then cleared the flag.
    if (backtrace_flag) {
        zval *trace = php_vorn_throwable_property(object, "trace");
        if (trace && Z_TYPE_P(trace) == IS_ARRAY)
            php_vorn_info_pairs_add(&pairs, VORN_KV_BACKTRACE, nullptr, Z_ARRVAL_P(trace), 0);
    }
    // Flags are 0 here because any backtrace travels as a pair instead of being captured.
    send_logged_event(return_value, ZSTR_VAL(layer), "error", &pairs, 0);
    php_vorn_info_pairs_release(&pairs);
}

PHP_FUNCTION(corvatide_metric_summary)
{ metric(INTERNAL_FUNCTION_PARAM_PASSTHRU, true); }

PHP_FUNCTION(corvatide_metric_increment)
{ metric(INTERNAL_FUNCTION_PARAM_PASSTHRU, false); }

PHP_FUNCTION(corvatide_get_log_trace_id)
{
    ZEND_PARSE_PARAMETERS_NONE();
    // Room for the id text and its terminator.
    char id[43];
    php_vorn_get_log_trace_id(id, sizeof(id));
    RETURN_STRING(id);
}
