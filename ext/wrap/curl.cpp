// Hooks of the curl family (layer "cURL"). PHP 8's curl handles are
// CurlHandle objects: what the script set on a handle is kept in a record
// weakly keyed by the object (wrap/curl.h). Request thread only.
#include "wrap/curl.h"

#include <cstring>
#include <initializer_list>

#include "php_corvatide.h"
#include "request/trace_event.h"
#include "vorn/remote_url.h"
#include "wrap/http.h"
#include "wrap/wrap.h"
#include "wrap/wrap_table.h"
#include "zend_closures.h"
// Its run-time cache functions are declared without C linkage.
extern "C" {
#include "zend_extensions.h"
}
#include "zend_weakrefs.h"

namespace {

constexpr const char *kLayer = "cURL";
constexpr const char *kHeaderFunctionName = "_vorn_wrapped_curl_headerfunction";
// CURLMSG_DONE: a message of curl_multi_info_read() about a finished transfer.
constexpr zend_long kCurlMsgDone = 1;

// What the exit event reports, one curl_getinfo() option each: asking for
// the whole array would build some thirty entries per call.
struct InfoItem {
    const char *option;  // the CURLINFO_* constant
    zend_uchar type;     // the type curl answers with
};
constexpr InfoItem kInfoItems[] = {{"CURLINFO_EFFECTIVE_URL", IS_STRING},
                                   {"CURLINFO_RESPONSE_CODE", IS_LONG},
                                   {"CURLINFO_STARTTRANSFER_TIME", IS_DOUBLE},
                                   {"CURLINFO_SIZE_UPLOAD", IS_DOUBLE},
                                   {"CURLINFO_SIZE_DOWNLOAD", IS_DOUBLE}};
constexpr size_t kInfoCount = sizeof(kInfoItems) / sizeof(kInfoItems[0]);

// What the script set on one handle, and the state of its transfer. Lives
// on the request heap; released with the handle object or at request end.
struct HandleRecord {
    zval headers;                     // the script's CURLOPT_HTTPHEADER (an array), or undef
    zval callback;                    // the script's CURLOPT_HEADERFUNCTION, or undef
    zend_string *method;              // from POST, POSTFIELDS, HTTPGET, NOBODY, UPLOAD
    zend_string *custom;              // CURLOPT_CUSTOMREQUEST: wins whatever the order
    bool header_file;                 // headers go to the script's CURLOPT_WRITEHEADER file: no callback of ours
    bool header_function_set;         // the handle's header callback is the extension's
    bool trace_headers_set;           // the handle's header list ends with the trace headers of:
    vorn_metadata_t headers_context;  // the context they were made for
    zval swapped;                     // the script's curl_setopt() argument while the trace headers stand in
    zend_object *multi;               // added to this multi handle, headers not yet added (no reference)
    bool span_open;                   // a multi transfer's entry event was sent
    zend_object *running_in;          // the multi handle of that transfer (no reference)
    vorn_metadata_t entry;            // that entry event
    // curl_getinfo()'s answers as the multi handle's transfers last ended:
    // the exit event of a handle freed with its span open reads them, as
    // curl has let go of the transfer by then. Undef until taken.
    zval ended_info[kInfoCount];
    char response_xtrace[VORN_MAX_METADATA_STR_LEN];  // first X-Trace answered, or ""
};

// The curl options the hooks look at, read from curl's constants once.
struct Options {
    zend_long httpheader, headerfunction, writeheader, post, postfields, httpget, customrequest, nobody, upload;
    bool known;
    zend_long info[kInfoCount];  // the CURLINFO_* values of kInfoItems, -1 where curl has none
    zend_function *getinfo;      // curl_getinfo()
};
Options options;

// Process-wide, built at module start: the header callback's function
// record, registered in a table of its own (never visible to scripts).
HashTable *private_functions = nullptr;
zend_function *header_function = nullptr;

zend_long constant(const char *name) {
    zval *value = zend_get_constant_str(name, std::strlen(name));
    return value && Z_TYPE_P(value) == IS_LONG ? Z_LVAL_P(value) : -1;
}

bool load_options(void) {
    if (!options.known) {
        options = {constant("CURLOPT_HTTPHEADER"),
                   constant("CURLOPT_HEADERFUNCTION"),
                   constant("CURLOPT_WRITEHEADER"),
                   constant("CURLOPT_POST"),
                   constant("CURLOPT_POSTFIELDS"),
                   constant("CURLOPT_HTTPGET"),
                   constant("CURLOPT_CUSTOMREQUEST"),
                   constant("CURLOPT_NOBODY"),
                   constant("CURLOPT_UPLOAD"),
                   true,
                   {},
                   nullptr};
        if (options.httpheader < 0) options.known = false;
        for (size_t at = 0; at < kInfoCount; at++) options.info[at] = constant(kInfoItems[at].option);
        options.getinfo = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), "curl_getinfo", 12));
    }
    return options.known;
}

// curl's classes, found once curl has registered them (reset at module end).
zend_class_entry *handle_class = nullptr;
zend_class_entry *multi_class = nullptr;

zend_class_entry *class_named(zend_class_entry *&cache, const char *lower_name) {
    if (!cache) {
        cache = static_cast<zend_class_entry *>(
            zend_hash_str_find_ptr(CG(class_table), lower_name, std::strlen(lower_name)));
    }
    return cache;
}

// The call's argument `at` (from 1) when it is an object of the class.
zval *object_argument(zend_execute_data *call, uint32_t at, zend_class_entry *ce) {
    if (!ce || ZEND_CALL_NUM_ARGS(call) < at) return nullptr;
    zval *arg = ZEND_CALL_ARG(call, at);
    ZVAL_DEREF(arg);
    return Z_TYPE_P(arg) == IS_OBJECT && Z_OBJCE_P(arg) == ce ? arg : nullptr;
}

zval *handle_argument(zend_execute_data *call, uint32_t at = 1) {
    return object_argument(call, at, class_named(handle_class, "curlhandle"));
}

zval *multi_argument(zend_execute_data *call) {
    return object_argument(call, 1, class_named(multi_class, "curlmultihandle"));
}

void close_span(zval *handle, HandleRecord *record);

void release_info(zval *info) {
    for (size_t at = 0; at < kInfoCount; at++) {
        zval_ptr_dtor(&info[at]);
        ZVAL_UNDEF(&info[at]);
    }
}

// Also the end of a handle object: a multi transfer whose span is still
// open (its message never read, the handle never removed) ends here, from
// what was noted when it ended.
void release_record(zval *entry) {
    auto *record = static_cast<HandleRecord *>(Z_PTR_P(entry));
    if (record->span_open) close_span(nullptr, record);
    release_info(record->ended_info);
    zval_ptr_dtor(&record->swapped);
    zval_ptr_dtor(&record->headers);
    zval_ptr_dtor(&record->callback);
    if (record->method) zend_string_release(record->method);
    if (record->custom) zend_string_release(record->custom);
    if (record->multi) VORN_G(curl_pending)--;
    efree(record);
}

HandleRecord *find_record(zend_object *handle) {
    HashTable *records = VORN_G(curl_handles);
    if (!records) return nullptr;
    return static_cast<HandleRecord *>(zend_hash_index_find_ptr(records, zend_object_to_weakref_key(handle)));
}

HandleRecord *record_of(zend_object *handle) {
    if (HandleRecord *record = find_record(handle)) return record;
    auto *record = static_cast<HandleRecord *>(ecalloc(1, sizeof(HandleRecord)));
    ZVAL_UNDEF(&record->headers);
    ZVAL_UNDEF(&record->callback);
    ZVAL_UNDEF(&record->swapped);
    for (zval &value : record->ended_info) ZVAL_UNDEF(&value);
    vorn_metadata_init(&record->entry);
    php_vorn_wrap_weak_table_add(&VORN_G(curl_handles), 8, release_record, handle, record);
    return record;
}

void forget(zval *handle) {
    HandleRecord *record = find_record(Z_OBJ_P(handle));
    if (!record) return;
    if (record->span_open) close_span(handle, record);
    zend_weakrefs_hash_del(VORN_G(curl_handles), Z_OBJ_P(handle));
}

void replace_string(zend_string *&field, zend_string *value) {
    if (field) zend_string_release(field);
    field = value;
}

// Whether curl makes a text of some header line by running the script's
// code (an object's __toString()) or with a warning (an array).
bool converts_with_script_code(zval *lines) {
    zval *line;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(lines), line) {
        ZVAL_DEREF(line);
        if (Z_TYPE_P(line) == IS_OBJECT || Z_TYPE_P(line) == IS_ARRAY) return true;
    }
    ZEND_HASH_FOREACH_END();
    return false;
}

// The script's header lines as curl took them, for the record: an object's
// text (its __toString() run once more, here) and "Array" for an array.
// Kept as they were, the lines set again at every transfer ran that code
// and raised that warning once per transfer, from inside the hooks. The
// lines as they were when an object fails to convert this time.
void text_lines(zval *script, zval *lines) {
    if (!converts_with_script_code(script)) {
        ZVAL_COPY(lines, script);
        return;
    }
    // Held while the script's code runs: a change it makes to the array
    // separates it instead of moving it under the walk.
    zval held;
    ZVAL_COPY(&held, script);
    array_init_size(lines, zend_hash_num_elements(Z_ARRVAL(held)));
    zval *line;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(held), line) {
        ZVAL_DEREF(line);
        zval text;
        if (Z_TYPE_P(line) == IS_ARRAY) {
            ZVAL_INTERNED_STR(&text, ZSTR_KNOWN(ZEND_STR_ARRAY_CAPITALIZED));
        } else if (Z_TYPE_P(line) != IS_OBJECT) {
            ZVAL_COPY(&text, line);
        } else if (zend_string *converted = zval_try_get_string(line)) {
            ZVAL_STR(&text, converted);
        } else {
            zval_ptr_dtor(lines);
            ZVAL_COPY_VALUE(lines, &held);
            return;
        }
        zend_hash_next_index_insert_new(Z_ARRVAL_P(lines), &text);
    }
    ZEND_HASH_FOREACH_END();
    zval_ptr_dtor(&held);
}

// One option the script sets, as curl itself reads it. `merged`: curl took
// the header lines merged with the trace headers, which an untraced
// request does not set again: their texts are not needed.
void record_option(zend_object *handle, zend_long option, zval *value, bool merged = false) {
    ZVAL_DEREF(value);
    if (option == options.httpheader) {
        if (Z_TYPE_P(value) != IS_ARRAY) return;
        zval lines;
        if (merged) {
            ZVAL_COPY(&lines, value);
        } else {
            text_lines(value, &lines);
        }
        // Taken after the script's code ran: it may have reset the handle.
        HandleRecord *record = record_of(handle);
        zval_ptr_dtor(&record->headers);
        ZVAL_COPY_VALUE(&record->headers, &lines);
        record->trace_headers_set = false;
    } else if (option == options.headerfunction) {
        HandleRecord *record = record_of(handle);
        zval_ptr_dtor(&record->callback);
        ZVAL_COPY(&record->callback, value);
        record->header_file = false;
        record->header_function_set = false;
    } else if (option == options.writeheader) {
        HandleRecord *record = record_of(handle);
        record->header_file = true;
        record->header_function_set = false;
    } else if (option == options.post || option == options.httpget || option == options.nobody ||
               option == options.upload) {
        const char *method = option == options.post     ? "POST"
                             : option == options.nobody ? "HEAD"
                             : option == options.upload ? "PUT"
                                                        : "GET";
        if (!zend_is_true(value)) method = "GET";
        replace_string(record_of(handle)->method, zend_string_init(method, std::strlen(method), 0));
    } else if (option == options.postfields) {
        replace_string(record_of(handle)->method, zend_string_init("POST", 4, 0));
    } else if (option == options.customrequest) {
        zend_string *custom = Z_TYPE_P(value) == IS_STRING ? zend_string_copy(Z_STR_P(value)) : nullptr;
        replace_string(record_of(handle)->custom, custom);
    }
}

void copy_record(zend_object *from, zend_object *to) {
    HandleRecord *source = find_record(from);
    if (!source) return;
    HandleRecord *copy = record_of(to);
    ZVAL_COPY(&copy->headers, &source->headers);
    ZVAL_COPY(&copy->callback, &source->callback);
    copy->method = source->method ? zend_string_copy(source->method) : nullptr;
    copy->custom = source->custom ? zend_string_copy(source->custom) : nullptr;
    copy->header_file = source->header_file;
}

// The request's closure over the header callback function, made once.
zval *header_closure(void) {
    zval *closure = &VORN_G(curl_header_closure);
    if (Z_TYPE_P(closure) != IS_OBJECT && header_function) {
        // Each request the engine gives a run-time cache only to the
        // functions of its own tables, not to this private one; a call
        // observer (another extension's) reads the cache of every function
        // called.
        if (!ZEND_MAP_PTR_GET(header_function->common.run_time_cache)) {
            ZEND_MAP_PTR_SET(
                header_function->common.run_time_cache,
                static_cast<void **>(zend_arena_calloc(&CG(arena), 1, zend_internal_run_time_cache_reserved_size())));
        }
        zend_create_fake_closure(closure, header_function, nullptr, nullptr, nullptr);
    }
    return Z_TYPE_P(closure) == IS_OBJECT ? closure : nullptr;
}

bool set_option(zval *handle, zend_long option, zval *value) {
    zval args[3];
    ZVAL_COPY_VALUE(&args[0], handle);
    ZVAL_LONG(&args[1], option);
    ZVAL_COPY_VALUE(&args[2], value);
    zval result;
    ZVAL_UNDEF(&result);
    bool ok = php_vorn_wrap_call_original("curl_setopt", &result, 3, args) && Z_TYPE(result) == IS_TRUE;
    zval_ptr_dtor(&result);
    return ok;
}

// A new array of the script's header lines followed by the trace headers
// for the current context. Lines that are not strings stay as they are,
// for curl to convert as it would without the extension. False when there
// is nothing to send.
bool merge_headers(zval *script, zval *merged) {
    unsigned present = 0;
    if (script) {
        zval *line;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(script), line) {
            ZVAL_DEREF(line);
            if (Z_TYPE_P(line) == IS_STRING) present |= php_vorn_trace_header_kind(Z_STRVAL_P(line), Z_STRLEN_P(line));
        }
        ZEND_HASH_FOREACH_END();
    }
    const php_vorn_trace_headers *trace = php_vorn_trace_headers_get(present);
    if (!trace) return false;
    array_init_size(merged, (script ? zend_hash_num_elements(Z_ARRVAL_P(script)) : 0) + 3);
    if (script) {
        zval *line;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(script), line) {
            ZVAL_DEREF(line);
            Z_TRY_ADDREF_P(line);
            add_next_index_zval(merged, line);
        }
        ZEND_HASH_FOREACH_END();
    }
    for (zend_string *line : trace->strings) {
        if (!line) continue;
        zval value;
        ZVAL_STR_COPY(&value, line);
        zend_hash_next_index_insert_new(Z_ARRVAL_P(merged), &value);
    }
    return true;
}

// Sets the script's headers plus the trace headers on the handle, and the
// extension's header callback (which calls the script's own), through the
// original curl_setopt: the record keeps what the script set. Each only
// when the handle does not hold it already: an untraced request keeps its
// context, so a handle used again, or whose headers the script set in
// this request (the trace headers went with them), needs nothing.
void add_trace_headers(zval *handle, HandleRecord *record) {
    record->response_xtrace[0] = '\0';
    const vorn_metadata_t *context = vorn_context_get();
    if (!record->trace_headers_set || !vorn_metadata_is_same(&record->headers_context, context)) {
        zval headers;
        // Lines still to be converted (an object that failed to convert
        // for the record) are left as the script set them.
        zval *script = Z_TYPE(record->headers) == IS_ARRAY ? &record->headers : nullptr;
        if ((!script || !converts_with_script_code(script)) && merge_headers(script, &headers)) {
            record->trace_headers_set = set_option(handle, options.httpheader, &headers);
            vorn_metadata_copy(&record->headers_context, context);
            zval_ptr_dtor(&headers);
        }
    }
    // The answer's X-Trace only serves the exit event of a traced request.
    if (record->header_file || record->header_function_set || !VORN_G(tracing)) return;
    if (zval *closure = header_closure()) {
        record->header_function_set = set_option(handle, options.headerfunction, closure);
    }
}

// An untraced request's curl_setopt() of the script's header array sends
// the trace headers with them, so that curl builds its header list once
// (curl_exec() then finds it done): the call's argument is swapped for the
// merged array until the out-hook puts the script's back. Traced requests
// add them at curl_exec(), whose entry event changes the context.
constexpr long kHeadersSwapped = 2;

long swap_in_trace_headers(zend_execute_data *call) {
    zval *handle = handle_argument(call);
    if (!handle || ZEND_CALL_NUM_ARGS(call) < 3) return 0;
    zval *option = ZEND_CALL_ARG(call, 2);
    zval *value = ZEND_CALL_ARG(call, 3);
    if (Z_TYPE_P(option) != IS_LONG || Z_LVAL_P(option) != options.httpheader || Z_TYPE_P(value) != IS_ARRAY) return 0;
    zval merged;
    if (!merge_headers(value, &merged)) return 0;
    HandleRecord *record = record_of(Z_OBJ_P(handle));
    zval_ptr_dtor(&record->swapped);
    ZVAL_COPY_VALUE(&record->swapped, value);
    ZVAL_COPY_VALUE(value, &merged);
    return kHeadersSwapped;
}

// Puts the script's argument back; true when curl took the trace headers.
bool swap_out_trace_headers(zend_execute_data *call, zval *return_value) {
    zval *handle = handle_argument(call);
    HandleRecord *record = handle ? find_record(Z_OBJ_P(handle)) : nullptr;
    if (!record || Z_TYPE(record->swapped) == IS_UNDEF) return false;
    zval *value = ZEND_CALL_ARG(call, 3);
    zval_ptr_dtor(value);
    ZVAL_COPY_VALUE(value, &record->swapped);
    ZVAL_UNDEF(&record->swapped);
    return Z_TYPE_P(return_value) == IS_TRUE;
}

void send_entry(void) {
    static const int kIsService = 1;
    vorn_kv_t pairs[] = {{VORN_KV_INT, "IsService", &kIsService, sizeof(int)},
                         {VORN_KV_STRING, "RemoteController", "php_curl_exec", 0},
                         {VORN_KV_END, nullptr, nullptr, 0}};
    php_vorn_trace_event(kLayer, "entry", pairs, VORN_EVENT_BACKTRACE | VORN_EVENT_FIXED_NAMES);
}

// The handle's answers to kInfoItems: undef where curl gave none of the type.
void transfer_info(zval *handle, zval *values) {
    zend_function *getinfo = options.getinfo;
    for (size_t at = 0; at < kInfoCount; at++) {
        ZVAL_UNDEF(&values[at]);
        zend_long option = options.info[at];
        if (!getinfo || option < 0) continue;
        zval args[2];
        ZVAL_COPY_VALUE(&args[0], handle);
        ZVAL_LONG(&args[1], option);
        zend_call_known_function(getinfo, nullptr, nullptr, &values[at], 2, args, nullptr);
        if (Z_TYPE(values[at]) != kInfoItems[at].type) {
            zval_ptr_dtor(&values[at]);
            ZVAL_UNDEF(&values[at]);
        }
    }
}

// The exit event: what curl_getinfo() told of the transfer (`info`, as
// transfer_info() fills it), the method, the edge to the answer's X-Trace,
// and for a multi transfer the edge to its own entry event.
void send_exit(zval *info, HandleRecord *record, const vorn_metadata_t *entry) {
    zval *url_value = &info[0], *code = &info[1];

    vorn_kv_t pairs[11];
    int count = 0;
    char *url = nullptr;
    size_t url_length = 0;
    if (Z_TYPE_P(url_value) == IS_STRING) {
        url = static_cast<char *>(emalloc(Z_STRLEN_P(url_value) + 1));
        url_length =
            vorn_remote_url_redact(Z_STRVAL_P(url_value), Z_STRLEN_P(url_value), url, Z_STRLEN_P(url_value) + 1);
        pairs[count++] = {VORN_KV_BINARY, "RemoteURL", url, url_length};
        pairs[count++] = {VORN_KV_BINARY, "cURL_URL", url, url_length};
    }
    if (Z_TYPE_P(code) == IS_LONG) {
        pairs[count++] = {VORN_KV_INT, "HTTPStatus", &Z_LVAL_P(code), sizeof(zend_long)};
        pairs[count++] = {VORN_KV_INT, "ResponseCode", &Z_LVAL_P(code), sizeof(zend_long)};
    }
    zend_string *method = record && record->custom ? record->custom : record ? record->method : nullptr;
    pairs[count++] = {VORN_KV_STRING, "HTTPMethod", method ? ZSTR_VAL(method) : "GET", 0};
    const char *timing_keys[] = {"PreDownloadTime", "BytesUploaded", "BytesDownloaded"};
    for (size_t at = 0; at < 3; at++) {
        zval *value = &info[2 + at];
        if (Z_TYPE_P(value) == IS_DOUBLE)
            pairs[count++] = {VORN_KV_DOUBLE, timing_keys[at], &Z_DVAL_P(value), sizeof(double)};
    }
    if (record && record->response_xtrace[0]) {
        pairs[count++] = {VORN_KV_XTRACE, "Edge", record->response_xtrace, std::strlen(record->response_xtrace)};
    }
    if (entry) pairs[count++] = {VORN_KV_METADATA, "Edge", entry, 0};
    pairs[count] = {VORN_KV_END, nullptr, nullptr, 0};
    php_vorn_trace_event(kLayer, "exit", pairs, VORN_EVENT_FIXED_NAMES);
    if (record) record->response_xtrace[0] = '\0';
    if (url) efree(url);
}

void send_live_exit(zval *handle, HandleRecord *record, const vorn_metadata_t *entry) {
    zval info[kInfoCount];
    transfer_info(handle, info);
    send_exit(info, record, entry);
    release_info(info);
}

// Ends a multi transfer's span, once: asks curl when the handle is alive
// (`handle` set), else reports what was noted as its transfers ended.
void close_span(zval *handle, HandleRecord *record) {
    record->span_open = false;
    record->running_in = nullptr;
    VORN_G(curl_multi_spans)--;
    if (handle) {
        send_live_exit(handle, record, &record->entry);
    } else {
        send_exit(record->ended_info, record, &record->entry);
    }
}

// A multi handle's transfer is done (its message read, or it left the
// multi handle): its exit event, once.
void finish_transfer(zval *handle) {
    HandleRecord *record = find_record(Z_OBJ_P(handle));
    if (record && record->span_open) close_span(handle, record);
}

// Calls `visit(handle, record)` for each live handle whose multi transfer
// span is open, in `multi` or (null) in any multi handle.
template <typename Visit>
void each_open_span(zend_object *multi, Visit visit) {
    HashTable *records = VORN_G(curl_handles);
    if (!records || VORN_G(curl_multi_spans) <= 0) return;
    zend_ulong key;
    zval *entry;
    ZEND_HASH_FOREACH_NUM_KEY_VAL(records, key, entry) {
        auto *record = static_cast<HandleRecord *>(Z_PTR_P(entry));
        if (!record->span_open || (multi && record->running_in != multi)) continue;
        zval handle;
        ZVAL_OBJ(&handle, zend_weakref_key_to_object(key));
        visit(&handle, record);
    }
    ZEND_HASH_FOREACH_END();
}

// The multi handle is closed or freed: its transfers' spans end, read or
// not.
void close_spans_of(zend_object *multi) {
    each_open_span(multi, [](zval *handle, HandleRecord *record) { close_span(handle, record); });
}

// What the extension knows of a multi handle with open spans. Weakly keyed
// by the object, like the handles' records.
struct MultiRecord {
    zend_object *multi;  // the key's object, for the handles' records (no reference)
    zend_long running;   // transfers running after its last curl_multi_exec(), and those started since
    zend_long unread;    // transfers ended since the figures were last noted, their messages unread
};

// The multi handle is closed or freed: besides its spans, the handles added
// to it since its last curl_multi_exec() are in it no more (curl took them
// out). Left waiting, they would start a span at the curl_multi_exec() of
// the same handle, or of a new one given its memory, with no transfer.
void end_multi(zend_object *multi) {
    close_spans_of(multi);
    HashTable *records = VORN_G(curl_handles);
    if (!records || VORN_G(curl_pending) <= 0) return;
    zval *entry;
    // clang-format off
    ZEND_HASH_FOREACH_VAL(records, entry) {
        auto *record = static_cast<HandleRecord *>(Z_PTR_P(entry));
        if (record->multi != multi) continue;
        record->multi = nullptr;
        VORN_G(curl_pending)--;
    } ZEND_HASH_FOREACH_END();
    // clang-format on
}

void release_multi(zval *entry) {
    auto *record = static_cast<MultiRecord *>(Z_PTR_P(entry));
    end_multi(record->multi);
    efree(record);
}

MultiRecord *multi_record(zend_object *multi, bool create) {
    if (HashTable *records = VORN_G(curl_multis)) {
        void *found = zend_hash_index_find_ptr(records, zend_object_to_weakref_key(multi));
        if (found || !create) return static_cast<MultiRecord *>(found);
    } else if (!create) {
        return nullptr;
    }
    auto *record = static_cast<MultiRecord *>(emalloc(sizeof(MultiRecord)));
    *record = {multi, 0, 0};
    php_vorn_wrap_weak_table_add(&VORN_G(curl_multis), 4, release_multi, multi, record);
    return record;
}

// Transfers that ended may have their handles freed before the script
// reads their messages (with the multi handle, which holds them), and curl
// answers nothing then: what it says of them is noted while it still can.
// Noting asks curl about every open transfer of the multi handle, so it
// waits until the messages that would make it needless went unread: until
// the next curl_multi_exec(), or until none runs any more (a script stops
// calling it then). Guzzle reads every message in between and never needs
// it.
void note_transfer_figures(zend_object *multi, MultiRecord *record) {
    record->unread = 0;
    each_open_span(multi, [](zval *handle, HandleRecord *span) {
        release_info(span->ended_info);
        transfer_info(handle, span->ended_info);
    });
}

// After curl_multi_exec(): fewer transfers run than before when some
// ended in this call.
void note_ended_transfers(zend_object *multi, zval *running) {
    ZVAL_DEREF(running);
    MultiRecord *record = multi_record(multi, false);
    if (!record || Z_TYPE_P(running) != IS_LONG) return;
    if (Z_LVAL_P(running) < record->running) record->unread += record->running - Z_LVAL_P(running);
    record->running = Z_LVAL_P(running);
    if (record->unread > 0 && record->running == 0) note_transfer_figures(multi, record);
}

// A message of an ended transfer was read: one less to note.
void count_read_message(HandleRecord *span) {
    MultiRecord *record = span->running_in ? multi_record(span->running_in, false) : nullptr;
    if (record && record->unread > 0) record->unread--;
}

// The handles added to `multi` since its last curl_multi_exec(): their
// headers, and in a traced request their entry events.
void start_transfers(zend_object *multi) {
    HashTable *records = VORN_G(curl_handles);
    zend_ulong key;
    zval *entry;
    ZEND_HASH_FOREACH_NUM_KEY_VAL(records, key, entry) {
        auto *record = static_cast<HandleRecord *>(Z_PTR_P(entry));
        if (record->multi != multi) continue;
        record->multi = nullptr;
        VORN_G(curl_pending)--;
        zval handle;
        ZVAL_OBJ(&handle, zend_weakref_key_to_object(key));
        if (VORN_G(tracing) && !record->span_open) {
            send_entry();
            vorn_metadata_copy(&record->entry, vorn_context_get());
            release_info(record->ended_info);
            record->span_open = true;
            record->running_in = multi;
            VORN_G(curl_multi_spans)++;
            multi_record(multi, true)->running++;
        }
        add_trace_headers(&handle, record);
    }
    ZEND_HASH_FOREACH_END();
}

// The header callback curl calls with each response header line: notes the
// answer's X-Trace, then hands the line to the script's own callback, whose
// result curl sees.
ZEND_FUNCTION(vorn_curl_header_line) {
    uint32_t argc = ZEND_NUM_ARGS();
    zval *args = ZEND_CALL_ARG(execute_data, 1);
    zval *handle = argc >= 1 ? args : nullptr;
    zval *line = argc >= 2 ? args + 1 : nullptr;
    if (!handle || !line || Z_TYPE_P(handle) != IS_OBJECT || Z_TYPE_P(line) != IS_STRING) return;
    HandleRecord *record = find_record(Z_OBJ_P(handle));
    if (record && !record->response_xtrace[0]) {
        php_vorn_response_xtrace(Z_STRVAL_P(line), Z_STRLEN_P(line), record->response_xtrace);
    }
    if (!record || Z_TYPE(record->callback) == IS_UNDEF) {
        RETURN_LONG(static_cast<zend_long>(Z_STRLEN_P(line)));
    }
    // The script's callback runs as curl would run it: same arguments, its
    // exceptions and result passed on unchanged. Held while it runs: it may
    // replace itself through curl_setopt().
    zval callback;
    ZVAL_COPY(&callback, &record->callback);
    zend_fcall_info fci = {sizeof(fci), {}, return_value, args, nullptr, argc, nullptr};
    ZVAL_COPY_VALUE(&fci.function_name, &callback);
    if (zend_call_function(&fci, nullptr) == FAILURE && !EG(exception)) {
        php_error_docref(nullptr, E_WARNING, "Could not call the CURLOPT_HEADERFUNCTION");
        zval_ptr_dtor(return_value);
        ZVAL_LONG(return_value, -1);
    }
    zval_ptr_dtor(&callback);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_header_line, 0, 0, 2)
    ZEND_ARG_INFO(0, handle)
    ZEND_ARG_INFO(0, line)
ZEND_END_ARG_INFO()

const zend_function_entry kHeaderFunctions[] = {
    ZEND_RAW_FENTRY(kHeaderFunctionName, ZEND_FN(vorn_curl_header_line), arginfo_header_line, 0) ZEND_FE_END};

}  // namespace

void php_vorn_curl_module_start(void) {
    private_functions = static_cast<HashTable *>(pemalloc(sizeof(HashTable), 1));
    zend_hash_init(private_functions, 1, nullptr, ZEND_FUNCTION_DTOR, 1);
    if (zend_register_functions(nullptr, kHeaderFunctions, private_functions, MODULE_PERSISTENT) == SUCCESS) {
        header_function = static_cast<zend_function *>(
            zend_hash_str_find_ptr(private_functions, kHeaderFunctionName, std::strlen(kHeaderFunctionName)));
    }
}

void php_vorn_curl_module_end(void) {
    if (!private_functions) return;
    zend_hash_destroy(private_functions);
    pefree(private_functions, 1);
    private_functions = nullptr;
    header_function = nullptr;
    handle_class = nullptr;
    multi_class = nullptr;
    options.known = false;
}

void php_vorn_curl_request_end(void) {
    // Most requests never reach a curl handle: nothing to end or release.
    if (!VORN_G(curl_handles) && !VORN_G(curl_multis) && Z_TYPE(VORN_G(curl_header_closure)) == IS_UNDEF) {
        VORN_G(curl_pending) = 0;
        VORN_G(curl_multi_spans) = 0;
        return;
    }
    // Transfers whose messages were never read end with the request, while
    // curl still answers for their handles.
    close_spans_of(nullptr);
    php_vorn_wrap_weak_table_release(&VORN_G(curl_multis));
    php_vorn_wrap_weak_table_release(&VORN_G(curl_handles));
    VORN_G(curl_pending) = 0;
    VORN_G(curl_multi_spans) = 0;
    zval_ptr_dtor(&VORN_G(curl_header_closure));
    ZVAL_UNDEF(&VORN_G(curl_header_closure));
}

long php_vorn_curl_in(zend_execute_data *call, zval *, const php_vorn_wrapped_call &row) {
    if (!load_options()) return 0;
    switch (row.variant) {
        case VORN_CURL_EXEC: {
            zval *handle = handle_argument(call);
            if (!handle) return 0;
            if (VORN_G(tracing)) send_entry();
            add_trace_headers(handle, record_of(Z_OBJ_P(handle)));
            return 1;
        }
        case VORN_CURL_MULTI_EXEC: {
            if (VORN_G(curl_pending) <= 0 && VORN_G(curl_multi_spans) <= 0) return 0;
            zval *multi = multi_argument(call);
            if (!multi) return 0;
            MultiRecord *record = multi_record(Z_OBJ_P(multi), false);
            if (record && record->unread > 0) note_transfer_figures(Z_OBJ_P(multi), record);
            if (VORN_G(curl_pending) > 0) start_transfers(Z_OBJ_P(multi));
            return 0;
        }
        case VORN_CURL_SETOPT:
            return VORN_G(tracing) ? 0 : swap_in_trace_headers(call);
        case VORN_CURL_MULTI_CLOSE: {
            if (zval *multi = multi_argument(call)) end_multi(Z_OBJ_P(multi));
            return 0;
        }
        case VORN_CURL_MULTI_REMOVE: {
            zval *handle = handle_argument(call, 2);
            if (!handle) return 0;
            finish_transfer(handle);
            if (HandleRecord *record = find_record(Z_OBJ_P(handle)); record && record->multi) {
                record->multi = nullptr;
                VORN_G(curl_pending)--;
            }
            return 0;
        }
        default:
            return 0;
    }
}

void php_vorn_curl_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *, long entry,
                       const php_vorn_wrapped_call &row) {
    switch (row.variant) {
        case VORN_CURL_EXEC: {
            zval *handle = entry ? handle_argument(call) : nullptr;
            if (!handle) return;
            HandleRecord *record = find_record(Z_OBJ_P(handle));
            if (VORN_G(tracing)) send_live_exit(handle, record, nullptr);
            if (record) record->response_xtrace[0] = '\0';
            return;
        }
        // Recorded once curl has taken them: an option curl refused is not
        // the script's setting.
        case VORN_CURL_SETOPT: {
            bool with_trace_headers = entry == kHeadersSwapped && swap_out_trace_headers(call, return_value);
            zval *handle = handle_argument(call);
            if (!handle || ZEND_CALL_NUM_ARGS(call) < 3 || Z_TYPE_P(return_value) != IS_TRUE) return;
            zval *option = ZEND_CALL_ARG(call, 2);
            ZVAL_DEREF(option);
            if (Z_TYPE_P(option) != IS_LONG) return;
            record_option(Z_OBJ_P(handle), Z_LVAL_P(option), ZEND_CALL_ARG(call, 3), with_trace_headers);
            if (with_trace_headers) {
                HandleRecord *record = find_record(Z_OBJ_P(handle));
                record->trace_headers_set = true;
                vorn_metadata_copy(&record->headers_context, vorn_context_get());
            }
            return;
        }
        case VORN_CURL_SETOPT_ARRAY: {
            zval *handle = handle_argument(call);
            if (!handle || ZEND_CALL_NUM_ARGS(call) < 2 || Z_TYPE_P(return_value) != IS_TRUE) return;
            zval *list = ZEND_CALL_ARG(call, 2);
            ZVAL_DEREF(list);
            if (Z_TYPE_P(list) != IS_ARRAY) return;
            zend_ulong option;
            zend_string *name;
            zval *value;
            ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(list), option, name, value) {
                if (!name) record_option(Z_OBJ_P(handle), static_cast<zend_long>(option), value);
            }
            ZEND_HASH_FOREACH_END();
            return;
        }
        case VORN_CURL_COPY_HANDLE: {
            zval *source = handle_argument(call);
            if (source && Z_TYPE_P(return_value) == IS_OBJECT && Z_OBJ_P(return_value) != Z_OBJ_P(source)) {
                copy_record(Z_OBJ_P(source), Z_OBJ_P(return_value));
            }
            return;
        }
        case VORN_CURL_RESET: {
            if (zval *handle = handle_argument(call)) forget(handle);
            return;
        }
        case VORN_CURL_MULTI_ADD: {
            zval *multi = multi_argument(call);
            zval *handle = handle_argument(call, 2);
            if (!multi || !handle || Z_TYPE_P(return_value) != IS_LONG || Z_LVAL_P(return_value) != 0) return;
            if (!load_options()) return;
            HandleRecord *record = record_of(Z_OBJ_P(handle));
            if (!record->multi) VORN_G(curl_pending)++;
            record->multi = Z_OBJ_P(multi);
            // Its record tells when it is freed.
            multi_record(Z_OBJ_P(multi), true);
            return;
        }
        case VORN_CURL_MULTI_EXEC: {
            if (VORN_G(curl_multi_spans) <= 0 || ZEND_CALL_NUM_ARGS(call) < 2) return;
            if (zval *multi = multi_argument(call)) note_ended_transfers(Z_OBJ_P(multi), ZEND_CALL_ARG(call, 2));
            return;
        }
        case VORN_CURL_MULTI_INFO_READ: {
            if (Z_TYPE_P(return_value) != IS_ARRAY) return;
            zval *message = zend_hash_str_find(Z_ARRVAL_P(return_value), "msg", 3);
            zval *handle = zend_hash_str_find(Z_ARRVAL_P(return_value), "handle", 6);
            if (message && handle && Z_TYPE_P(message) == IS_LONG && Z_LVAL_P(message) == kCurlMsgDone &&
                Z_TYPE_P(handle) == IS_OBJECT) {
                HandleRecord *record = find_record(Z_OBJ_P(handle));
                if (record && record->span_open) {
                    count_read_message(record);
                    close_span(handle, record);
                }
            }
            return;
        }
        default:
            return;
    }
}
