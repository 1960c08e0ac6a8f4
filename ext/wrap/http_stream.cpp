// The traced http and https stream wrappers. Request thread only, but for
// the module steps.
#include "wrap/http_stream.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "php_corvatide.h"

// The header declares C functions without saying so.
extern "C" {
#include "ext/standard/url.h"
}
#include "request/trace_event.h"
#include "vorn/remote_url.h"
#include "wrap/http.h"
#include "zend_smart_str.h"

namespace {

constexpr const char *kLayer = "php_http";

// Written at module start and end only (main thread).
php_stream_wrapper *engine_wrapper = nullptr;
php_stream_wrapper_ops traced_ops;
php_stream_wrapper traced_wrapper;

bool acting(void) {
    return VORN_INI_ON("corvatide.enable_wrap") && VORN_INI_ON("corvatide.enable_wrap_http");
}

// The context's "http" options array, separated from any other holder so
// that it can be changed; null when there is none.
HashTable *http_options(php_stream_context *context) {
    zval *wrapper = zend_hash_str_find(Z_ARRVAL(context->options), "http", 4);
    if (!wrapper || Z_TYPE_P(wrapper) != IS_ARRAY) return nullptr;
    SEPARATE_ARRAY(wrapper);
    return Z_ARRVAL_P(wrapper);
}

// Which trace headers the script's own "header" option already carries.
unsigned present_kinds(zval *header) {
    unsigned present = 0;
    auto scan = [&present](const char *text, size_t length) {
        const char *end = text + length;
        while (text < end) {
            const char *eol = static_cast<const char *>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
            size_t line = static_cast<size_t>((eol ? eol : end) - text);
            present |= php_vorn_trace_header_kind(text, line);
            text += line + 1;
        }
    };
    if (Z_TYPE_P(header) == IS_STRING) {
        scan(Z_STRVAL_P(header), Z_STRLEN_P(header));
    } else if (Z_TYPE_P(header) == IS_ARRAY) {
        zval *line;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(header), line) {
            ZVAL_DEREF(line);
            if (Z_TYPE_P(line) == IS_STRING) scan(Z_STRVAL_P(line), Z_STRLEN_P(line));
        }
        ZEND_HASH_FOREACH_END();
    }
    return present;
}

// The script's "header" option while the trace headers stand in for it.
struct SavedHeader {
    zval value;  // a reference to the script's value, or undef when there was none
    bool replaced;
    bool had_group;  // the context had "http" options before
    php_stream_context *context;
    const zend_refcounted *installed;  // the option that stands in (no reference: only compared)
    SavedHeader *outer;                // the open in progress around this one
};

// The opens in progress that stand the trace headers in for their context's
// option, innermost first: their frames' own records. Reset at every
// request start as well.
SavedHeader *opens_in_progress = nullptr;

// The script's own "header" option of `context` when `current` is the one
// an open in progress stood in (an open of the same context made from its
// notification callback, or from an error handler while it runs), else
// `current`: the outer open's trace headers are not the script's.
zval *script_header(php_stream_context *context, zval *current) {
    if (!current || !Z_REFCOUNTED_P(current)) return current;
    for (SavedHeader *open = opens_in_progress; open; open = open->outer) {
        if (open->context == context && open->replaced && open->installed == Z_COUNTED_P(current)) {
            return Z_TYPE(open->value) == IS_UNDEF ? nullptr : &open->value;
        }
    }
    return current;
}

// Gives the context a "header" option of the script's headers followed by
// the trace headers: a new value, never a change of the script's own (with
// opcache a literal array is immutable and shared between requests).
void add_trace_headers(php_stream_context *context, SavedHeader *saved) {
    saved->replaced = false;
    saved->had_group = zend_hash_str_exists(Z_ARRVAL(context->options), "http", 4);
    saved->context = context;
    saved->installed = nullptr;
    ZVAL_UNDEF(&saved->value);
    zval *current = php_stream_context_get_option(context, "http", "header");
    zval *own = script_header(context, current);
    if (own) ZVAL_DEREF(own);
    unsigned present = own ? present_kinds(own) : 0;
    const php_vorn_trace_headers *trace = php_vorn_trace_headers_get(present);
    if (!trace) return;
    const char *lines[] = {trace->xtrace, trace->traceparent, trace->tracestate};

    zval header;
    if (own && Z_TYPE_P(own) == IS_ARRAY) {
        ZVAL_ARR(&header, zend_array_dup(Z_ARRVAL_P(own)));
        for (const char *line : lines) {
            if (line[0]) add_next_index_string(&header, line);
        }
    } else {
        smart_str text = {};
        if (own && Z_TYPE_P(own) == IS_STRING && Z_STRLEN_P(own)) {
            // The engine ends each line itself: the script's text without
            // its trailing line ends, then ours.
            size_t length = Z_STRLEN_P(own);
            while (length && (Z_STRVAL_P(own)[length - 1] == '\r' || Z_STRVAL_P(own)[length - 1] == '\n')) length--;
            smart_str_appendl(&text, Z_STRVAL_P(own), length);
        }
        for (const char *line : lines) {
            if (!line[0]) continue;
            if (text.s && ZSTR_LEN(text.s)) smart_str_appendl(&text, "\r\n", 2);
            smart_str_appends(&text, line);
        }
        smart_str_0(&text);
        ZVAL_STR(&header, text.s ? text.s : ZSTR_EMPTY_ALLOC());
    }
    if (current) ZVAL_COPY(&saved->value, current);
    php_stream_context_set_option(context, "http", "header", &header);
    saved->installed = Z_COUNTED(header);
    zval_ptr_dtor(&header);
    saved->replaced = true;
}

// Puts the script's own value (or its absence) back.
void restore_header(php_stream_context *context, SavedHeader *saved) {
    if (!saved->replaced) return;
    if (Z_TYPE(saved->value) != IS_UNDEF) {
        php_stream_context_set_option(context, "http", "header", &saved->value);
        zval_ptr_dtor(&saved->value);
    } else if (HashTable *options = http_options(context)) {
        zend_hash_str_del(options, "header", 6);
        if (!saved->had_group && zend_hash_num_elements(options) == 0) {
            zend_hash_str_del(Z_ARRVAL(context->options), "http", 4);
        }
    }
}

// The response headers of a failed open, which the engine left only in
// the caller's $http_response_header: read from the caller's compiled
// variables or symbol table as they are, never rebuilt.
zval *caller_response_header(void) {
    zend_execute_data *frame = EG(current_execute_data);
    while (frame && (!frame->func || !ZEND_USER_CODE(frame->func->type))) frame = frame->prev_execute_data;
    if (!frame) return nullptr;
    zval *found = nullptr;
    if (ZEND_CALL_INFO(frame) & ZEND_CALL_HAS_SYMBOL_TABLE) {
        found = zend_hash_str_find(frame->symbol_table, "http_response_header", 20);
        if (found && Z_TYPE_P(found) == IS_INDIRECT) found = Z_INDIRECT_P(found);
    } else {
        zend_op_array *op_array = &frame->func->op_array;
        for (int at = 0; at < op_array->last_var; at++) {
            if (zend_string_equals_literal(op_array->vars[at], "http_response_header")) {
                found = ZEND_CALL_VAR_NUM(frame, at);
                break;
            }
        }
    }
    if (found) ZVAL_DEREF(found);
    return found && Z_TYPE_P(found) == IS_ARRAY ? found : nullptr;
}

// Status of the last response (redirects list every response's headers)
// and the first X-Trace of a sampled callee.
void read_response(zval *headers, zend_long *status, char *xtrace) {
    if (!headers) return;
    zval *line;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(headers), line) {
        if (Z_TYPE_P(line) != IS_STRING) continue;
        if (Z_STRLEN_P(line) > 9 && std::strncmp(Z_STRVAL_P(line), "HTTP/", 5) == 0) {
            *status = std::strtol(Z_STRVAL_P(line) + 9, nullptr, 10);
        } else if (!xtrace[0] && php_vorn_response_xtrace(Z_STRVAL_P(line), Z_STRLEN_P(line), xtrace)) {
            vorn_metadata_t md;
            vorn_metadata_init(&md);
            vorn_metadata_fromstr(&md, xtrace, std::strlen(xtrace));
            if (!vorn_metadata_is_sampled(&md)) xtrace[0] = '\0';
        }
    }
    ZEND_HASH_FOREACH_END();
}

void send_entry(const char *url) {
    static const int kIsService = 1;
    vorn_kv_t pairs[] = {{VORN_KV_INT, "IsService", &kIsService, sizeof(int)},
                         {VORN_KV_STRING, "RemoteController", "php_http_stream", 0},
                         {VORN_KV_STRING, "RemoteURL", url, 0},
                         {VORN_KV_END, nullptr, nullptr, 0}};
    php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_BACKTRACE | VORN_EVENT_FIXED_NAMES);
}

// `before`: the caller's $http_response_header array before the open. The
// engine sets a new one only when an answer came; the same array is an
// earlier call's.
void send_exit(php_stream *stream, php_stream_context *context, const zend_array *before) {
    zval *method = php_stream_context_get_option(context, "http", "method");
    zend_long status = 0;
    char xtrace[VORN_MAX_METADATA_STR_LEN] = "";
    zval *headers = nullptr;
    if (stream && Z_TYPE(stream->wrapperdata) == IS_ARRAY) {
        headers = &stream->wrapperdata;
    } else if ((headers = caller_response_header()) && Z_ARRVAL_P(headers) == before) {
        headers = nullptr;
    }
    read_response(headers, &status, xtrace);
    vorn_kv_t pairs[4];
    int count = 0;
    pairs[count++] = {VORN_KV_STRING, "HTTPMethod",
                      method && Z_TYPE_P(method) == IS_STRING ? Z_STRVAL_P(method) : "GET", 0};
    if (status) pairs[count++] = {VORN_KV_INT, "HTTPStatus", &status, sizeof(status)};
    if (xtrace[0]) pairs[count++] = {VORN_KV_XTRACE, "Edge", xtrace, std::strlen(xtrace)};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
}

// The engine's opener, under zend_try: false when it bailed out, which the
// caller passes on once its own state is put right.
bool engine_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                 zend_string **opened_path, php_stream_context *context, php_stream **stream STREAMS_DC) {
    bool bailed_out = false;
    zend_try {
        *stream =
            engine_wrapper->wops->stream_opener(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
    }
    zend_catch {
        bailed_out = true;
    }
    zend_end_try();
    return !bailed_out;
}

// The engine's opener with the trace headers in the context. No C++ object
// with a destructor lives here: the engine's opener may bail out.
php_stream *traced_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                        zend_string **opened_path, php_stream_context *context STREAMS_DC) {
    const php_stream_wrapper_ops *engine = engine_wrapper->wops;
    if (!acting() || !vorn_context_is_valid()) {
        return engine->stream_opener(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
    }
    // An open the engine makes without a context (md5_file(), getimagesize())
    // gets one for the headers, released once the stream holds its own
    // reference: left to the request's end, one per call piled up.
    bool own_context = !context;
    if (own_context) context = php_stream_context_alloc();
    bool traced = VORN_G(tracing);
    if (traced) {
        // The URL as reported; a text the engine cannot parse as a URL is
        // left to the engine, which reports its own error.
        php_url *parsed = php_url_parse(path);
        if (parsed) {
            php_url_free(parsed);
            size_t length = std::strlen(path);
            char *url = static_cast<char *>(emalloc(length + 1));
            vorn_remote_url_redact(path, length, url, length + 1);
            send_entry(url);
            efree(url);
        } else {
            traced = false;
        }
    }
    zval *earlier = traced ? caller_response_header() : nullptr;
    const zend_array *before = earlier ? Z_ARRVAL_P(earlier) : nullptr;
    SavedHeader saved;
    add_trace_headers(context, &saved);
    saved.outer = opens_in_progress;
    opens_in_progress = &saved;
    // A bail-out (a fatal error in the notification callback) leaves this
    // frame: it leaves the list first, as shutdown functions still open
    // streams.
    php_stream *stream = nullptr;
    bool returned = engine_open(wrapper, path, mode, options, opened_path, context, &stream STREAMS_REL_CC);
    opens_in_progress = saved.outer;
    // The script's own option comes back either way: shutdown functions may
    // open streams with this context again.
    restore_header(context, &saved);
    if (!returned) zend_bailout();
    if (traced) send_exit(stream, context, before);
    if (own_context) zend_list_delete(context->res);
    return stream;
}

}  // namespace

void php_vorn_http_stream_module_start(void) {
    if (!VORN_INI_ON("corvatide.enable_wrap") || !VORN_INI_ON("corvatide.enable_wrap_http")) return;
    HashTable *wrappers = php_stream_get_url_stream_wrappers_hash_global();
    engine_wrapper = static_cast<php_stream_wrapper *>(zend_hash_str_find_ptr(wrappers, "http", 4));
    if (!engine_wrapper || !engine_wrapper->wops || !engine_wrapper->wops->stream_opener) {
        engine_wrapper = nullptr;
        return;
    }
    // The engine's operations but the opener, so that stat, metadata and
    // the label stay the engine's.
    traced_ops = *engine_wrapper->wops;
    traced_ops.stream_opener = traced_open;
    traced_wrapper = *engine_wrapper;
    traced_wrapper.wops = &traced_ops;
    for (const char *scheme : {"http", "https"}) {
        if (zend_hash_str_find_ptr(wrappers, scheme, std::strlen(scheme)) != engine_wrapper) continue;
        php_unregister_url_stream_wrapper(scheme);
        php_register_url_stream_wrapper(scheme, &traced_wrapper);
    }
}

void php_vorn_http_stream_request_start(void) {
    opens_in_progress = nullptr;
}

void php_vorn_http_stream_module_end(void) {
    if (!engine_wrapper) return;
    HashTable *wrappers = php_stream_get_url_stream_wrappers_hash_global();
    for (const char *scheme : {"http", "https"}) {
        if (zend_hash_str_find_ptr(wrappers, scheme, std::strlen(scheme)) != &traced_wrapper) continue;
        php_unregister_url_stream_wrapper(scheme);
        php_register_url_stream_wrapper(scheme, engine_wrapper);
    }
    engine_wrapper = nullptr;
}
