// The error callback in front of the engine's, and the error type tables.
// Module start and end: main thread. The callback: the request thread, or
// the main thread for errors of start-up and shut-down, which it only
// passes on.
#define VORN_LOG_UNIT "vorn"

#include "errors/errors.h"

#include <cstdio>
#include <cstring>

#include "zend_exceptions.h"

#include "errors/backtrace.h"
#include "php_corvatide.h"
#include "request/trace_event.h"
#include "vorn/metadata.h"

namespace {

struct ErrorType {
    int type;
    const char *name;         // "PHPErrorCode"
    const char *error_class;  // "ErrorClass"
    int severity;             // "ErrorLevel"
    const char *display;      // as PHP's own messages name the type
};

constexpr ErrorType kErrorTypes[] = {
    {E_ERROR, "E_ERROR", "ERROR", 3, "Fatal error"},
    {E_WARNING, "E_WARNING", "WARNING", 4, "Warning"},
    {E_PARSE, "E_PARSE", "PARSE", 2, "Parse error"},
    {E_NOTICE, "E_NOTICE", "NOTICE", 5, "Notice"},
    {E_CORE_ERROR, "E_CORE_ERROR", "ERROR", 3, "Fatal error"},
    {E_CORE_WARNING, "E_CORE_WARNING", "WARNING", 4, "Warning"},
    {E_COMPILE_ERROR, "E_COMPILE_ERROR", "ERROR", 3, "Fatal error"},
    {E_COMPILE_WARNING, "E_COMPILE_WARNING", "WARNING", 4, "Warning"},
    {E_USER_ERROR, "E_USER_ERROR", "ERROR", 3, "Fatal error"},
    {E_USER_WARNING, "E_USER_WARNING", "WARNING", 4, "Warning"},
    {E_USER_NOTICE, "E_USER_NOTICE", "NOTICE", 5, "Notice"},
    {E_STRICT, "E_STRICT", "STRICT", 6, "Strict Standards"},
    {E_RECOVERABLE_ERROR, "E_RECOVERABLE_ERROR", "RECOVERABLE_ERROR", 3, "Catchable fatal error"},
    {E_DEPRECATED, "E_DEPRECATED", "DEPRECATED", 6, "Deprecated"},
    {E_USER_DEPRECATED, "E_USER_DEPRECATED", "DEPRECATED", 6, "Deprecated"},
};
constexpr ErrorType kUnknownType = {0, "UNKNOWN", "UNKNOWN", 0, "Unknown error"};

// The engine adds flag bits above E_ALL to a type (E_DONT_BAIL marks an
// uncaught exception's report): the table knows the type without them.
const ErrorType &error_type(int type) {
    int base = type & E_ALL;
    for (const ErrorType &entry : kErrorTypes)
        if (entry.type == base) return entry;
    return kUnknownType;
}

void copy_text(const char *text, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "%s", text);
}

// Types whose report the engine never leaves out: the error-control
// operator keeps exactly these in error_reporting.
constexpr int kFatalTypes = E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE;
// Reported by default (use_error_reporting off): errors and warnings.
constexpr int kDefaultTypes = E_ERROR | E_WARNING | E_PARSE | E_CORE_ERROR | E_CORE_WARNING | E_COMPILE_ERROR |
                              E_COMPILE_WARNING | E_USER_ERROR | E_USER_WARNING | E_RECOVERABLE_ERROR;

// The callback found in zend_error_cb at module start-up; never this
// callback itself. Written by module start (main thread) only.
php_vorn_error_callback old_error_handler = nullptr;
// Set while the callback reports: an error raised on the way (the memory
// limit reached while an event is built) is only passed on.
bool reporting = false;

// PHP 8 keeps the fatal types in error_reporting under the error-control
// operator (@): a level without any other type is what @ (or
// error_reporting(0)) leaves. An error of a type the level still holds is
// not suppressed, @ or not.
bool suppressed(int type) {
    int level = static_cast<int>(EG(error_reporting));
    return (level & ~kFatalTypes) == 0 && !(level & type);
}

bool wanted(int type, bool is_suppressed) {
    bool report_suppressed = VORN_G(report_suppressed_errors);
    if (is_suppressed && !report_suppressed) return false;
    if (VORN_G(use_error_reporting)) return (EG(error_reporting) & type) || (report_suppressed && is_suppressed);
    return (type & kDefaultTypes) != 0;
}

// The memory limit's own fatal error: the heap is over its limit, and only
// what the engine needs to report the error may still be allocated.
bool out_of_memory(int type, const zend_string *message) {
    if ((type & E_ALL) != E_ERROR) return false;
    return zend_string_starts_with_literal(message, "Allowed memory size of") ||
           zend_string_starts_with_literal(message, "Out of memory");
}

// The exception an "Uncaught ..." report is about. The engine has taken it
// out of EG(exception) before reporting and has just stored its string form
// in its "string" property, from which the message is built: the live
// throwable whose "string" makes up the message is the one. Runs once per
// uncaught exception, so the walk over the objects store is affordable.
zend_object *uncaught_exception(const zend_string *message) {
    constexpr size_t kPrefix = sizeof("Uncaught ") - 1;
    constexpr size_t kSuffix = sizeof("\n  thrown") - 1;
    if (ZSTR_LEN(message) < kPrefix + kSuffix || !zend_string_starts_with_literal(message, "Uncaught ")) return nullptr;
    const char *text = ZSTR_VAL(message) + kPrefix;
    size_t length = ZSTR_LEN(message) - kPrefix - kSuffix;
    if (length == 0) return nullptr;
    for (uint32_t handle = EG(objects_store).top; handle > 1; handle--) {
        zend_object *object = EG(objects_store).object_buckets[handle - 1];
        if (!IS_OBJ_VALID(object) || !instanceof_function(object->ce, zend_ce_throwable)) continue;
        zval *string = php_vorn_throwable_property(object, "string");
        if (string && Z_TYPE_P(string) == IS_STRING && Z_STRLEN_P(string) == length &&
            std::memcmp(Z_STRVAL_P(string), text, length) == 0)
            return object;
    }
    return nullptr;
}

// The "error" event. `engine_usable`: the request heap and the executing
// code may be used (backtraces, formatting); otherwise the event is built
// from fixed buffers and carries no backtrace.
void report(int type, const zend_string *file, uint32_t line, const zend_string *message, bool is_suppressed,
            bool engine_usable) {
    const ErrorType &entry = error_type(type);
    const char *file_name = file ? ZSTR_VAL(file) : "Unknown";
    char fixed[1024];
    char *error_msg = fixed;
    if (engine_usable) {
        spprintf(&error_msg, 0, "PHP %s:  %s in %s on line %u", entry.display, ZSTR_VAL(message), file_name, line);
    } else {
        std::snprintf(fixed, sizeof(fixed), "PHP %s:  %s in %s on line %u", entry.display, ZSTR_VAL(message), file_name,
                      line);
    }
    int severity = entry.severity;
    int suppressed_value = is_suppressed ? 1 : 0;

    // An uncaught exception: its class and message, and its own trace as
    // the backtrace (the stack it was thrown from is gone by now).
    zend_object *exception = nullptr;
    char *exception_trace = nullptr;
    zend_string *exception_message = nullptr;
    if (engine_usable && (type & E_DONT_BAIL)) exception = uncaught_exception(message);
    if (exception) {
        zval *trace = php_vorn_throwable_property(exception, "trace");
        if (trace && Z_TYPE_P(trace) == IS_ARRAY)
            exception_trace = vorn_make_backtrace(kVornBacktraceFrames, nullptr, Z_ARRVAL_P(trace));
        zval *text = php_vorn_throwable_property(exception, "message");
        if (text && Z_TYPE_P(text) == IS_STRING) exception_message = Z_STR_P(text);
    }

    vorn_kv_t pairs[10];
    int at = 0;
    pairs[at++] = {VORN_KV_STRING, "Spec", "error", 0};
    pairs[at++] = {VORN_KV_STRING, "ErrorClass", entry.error_class, 0};
    pairs[at++] = {VORN_KV_STRING, "ErrorMsg", error_msg, 0};
    pairs[at++] = {VORN_KV_INT, "ErrorLevel", &severity, sizeof(int)};
    pairs[at++] = {VORN_KV_STRING, "PHPErrorCode", entry.name, 0};
    if (VORN_G(report_suppressed_errors)) pairs[at++] = {VORN_KV_INT, "PHPSuppressed", &suppressed_value, sizeof(int)};
    if (exception) {
        pairs[at++] = {VORN_KV_STRING, "ExceptionClass", ZSTR_VAL(exception->ce->name), 0};
        if (exception_message) pairs[at++] = {VORN_KV_STRING, "ExceptionMessage", ZSTR_VAL(exception_message), 0};
        if (exception_trace) pairs[at++] = {VORN_KV_STRING, "Backtrace", exception_trace, 0};
    }
    pairs[at] = {VORN_KV_END, nullptr, nullptr, 0};

    int flags = VORN_EVENT_FORCE_BACKTRACE;
    if (engine_usable && !exception) flags |= VORN_EVENT_BACKTRACE;
    php_vorn_trace_event("PHP", "error", pairs, flags);

    if (exception_trace) efree(exception_trace);
    if (error_msg != fixed) efree(error_msg);
}

// The request heap may hit the memory limit while the event is built: that
// fatal error is passed on by the nested call, and its bail-out must not
// leave the callback marked busy.
void report_guarded(int type, const zend_string *file, uint32_t line, const zend_string *message, bool is_suppressed,
                    bool engine_usable) {
    bool bailed_out = false;
    reporting = true;
    zend_try {
        report(type, file, line, message, is_suppressed, engine_usable);
    }
    zend_catch {
        bailed_out = true;
    }
    zend_end_try();
    reporting = false;
    if (bailed_out) zend_bailout();
}

// Passes the error on, once. A fatal error's handler does not return (it
// bails out): the tagged message is released on that way too.
void pass_on(int type, zend_string *file, uint32_t line, zend_string *message, zend_string *tagged) {
    if (!tagged) {
        old_error_handler(type, file, line, message);
        return;
    }
    bool bailed_out = false;
    zend_try {
        old_error_handler(type, file, line, tagged);
    }
    zend_catch {
        bailed_out = true;
    }
    zend_end_try();
    zend_string_release(tagged);
    if (bailed_out) zend_bailout();
}

// The message with the log trace id, when "corvatide.log_trace_id" asks for it.
zend_string *tagged_message(const zend_string *message) {
    char *appended = php_vorn_log_append_trace_id(ZSTR_VAL(message));
    if (!appended) return nullptr;
    zend_string *tagged = zend_string_init(appended, std::strlen(appended), 0);
    efree(appended);
    return tagged;
}

// After a fatal error the shutdown functions may raise more; once the
// executor is gone, or while the heap is over its limit, nothing is built on
// the request heap.
bool engine_usable(int type, const zend_string *message) {
    return EG(active) && !out_of_memory(type, message);
}

// Every error of the process passes here, most of them neither reported
// nor tagged: that path reads a few settings and hands the error on.
void php_vorn_error_cb(int type, zend_string *file, const uint32_t line, zend_string *message) {
    if (UNEXPECTED(reporting) || (VORN_INI_LONG("corvatide.enable") & 0xff) == 0) {
        old_error_handler(type, file, line, message);
        return;
    }
    if (VORN_G(enable_error_callback)) {
        // The settings first: they are plain reads, the context is not.
        int base = type & E_ALL;
        bool is_suppressed = suppressed(base);
        if (wanted(base, is_suppressed) && vorn_context_is_valid() && vorn_context_is_sampled())
            report_guarded(type, file, line, message, is_suppressed, engine_usable(type, message));
    }
    // "disabled", the usual mode, is told apart by its first letter.
    char mode = VORN_INI_STRING("corvatide.log_trace_id")[0];
    if (EXPECTED(mode != 'e' && mode != 's')) {
        old_error_handler(type, file, line, message);
        return;
    }
    pass_on(type, file, line, message, engine_usable(type, message) ? tagged_message(message) : nullptr);
}

}  // namespace

php_vorn_start_result php_vorn_errors_module_start(void) {
    if (!VORN_G(enable_error_callback)) return VORN_START_NEXT;
    // Installed once: a second start-up in the same process (an extension
    // loaded again by a php-fpm pool) must not make the callback its own
    // predecessor.
    if (zend_error_cb == php_vorn_error_cb) return VORN_START_NEXT;
    old_error_handler = zend_error_cb;
    zend_error_cb = php_vorn_error_cb;
    return VORN_START_NEXT;
}

void php_vorn_errors_module_end(void) {
    // Another extension may have chained itself after this callback: it
    // keeps calling it, so the saved predecessor stays.
    if (zend_error_cb == php_vorn_error_cb) zend_error_cb = old_error_handler;
}

zval *php_vorn_throwable_property(zend_object *object, const char *name) {
    zend_class_entry *base = instanceof_function(object->ce, zend_ce_exception) ? zend_ce_exception : zend_ce_error;
    auto *info =
        static_cast<zend_property_info *>(zend_hash_str_find_ptr(&base->properties_info, name, std::strlen(name)));
    if (!info || (info->flags & ZEND_ACC_STATIC)) return nullptr;
    zval *slot = OBJ_PROP(object, info->offset);
    if (Z_TYPE_P(slot) == IS_UNDEF) return nullptr;
    ZVAL_DEREF(slot);
    return slot;
}

void php_vorn_get_errorstr(int type, char *buffer, size_t size) {
    copy_text(error_type(type).name, buffer, size);
}

void php_vorn_get_errorclass(int type, char *buffer, size_t size) {
    copy_text(error_type(type).error_class, buffer, size);
}

int php_vorn_get_severity(int type) {
    return error_type(type).severity;
}
