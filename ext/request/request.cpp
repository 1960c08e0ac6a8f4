// Starting and ending the request's trace, and the request tracing
// feature's lifecycle steps. Request thread only; every text kept across
// calls is request heap and is released at request shut-down at the latest.
#define VORN_LOG_UNIT "api"

#include "request/request.h"

#include <pthread.h>

#include <cstring>

#include "SAPI.h"
#include "module/startup.h"

#include "php_corvatide.h"
#include "profiler/profiler.h"
#include "request/decision.h"
#include "request/filtering.h"
#include "request/response_headers.h"
#include "request/server_cache.h"
#include "vorn/decisions.h"
#include "vorn/remote_url.h"
#include "vorn/trace_context.h"
#include "vorn/trace_options.h"

namespace {

// Room for the pairs the request itself adds to its entry event.
constexpr int kRequestPairs = 13;
// The only X-Trace version continued.
constexpr uint8_t kXTraceVersion = 2;

// Copies before releasing: `text` may be the field's own memory.
void replace_request_text(char *&field, const char *text, size_t len) {
    char *copy = text ? estrndup(text, len) : nullptr;
    if (field) efree(field);
    field = copy;
}

// The request's own layer is kept as the constant it is, which every
// request would otherwise copy and free; a layer a script names is copied.
void set_trace_layer(const char *layer) {
    char *old = VORN_G(trace_layer);
    if (layer == php_vorn_request_layer) {
        VORN_G(trace_layer) = const_cast<char *>(php_vorn_request_layer);
    } else {
        VORN_G(trace_layer) = layer ? estrdup(layer) : nullptr;
    }
    if (old && old != php_vorn_request_layer) efree(old);
}

void store_custom_option(void *, const char *key, size_t key_len, const char *value, size_t value_len) {
    if (!VORN_G(custom_kvs)) VORN_G(custom_kvs) = zend_new_array(0);
    zval copy;
    ZVAL_STRINGL(&copy, value, value_len);
    zend_hash_str_update(VORN_G(custom_kvs), key, key_len, &copy);
}

// Reads the options header into the decision request, pd_keys and
// custom_kvs; the ignored keys stay in `options` for the response header.
void read_trace_options(const char *header, vorn_trace_options_t *options, vorn_decision_request_t *request) {
    vorn_trace_options_parse(header, std::strlen(header), options, store_custom_option, nullptr);
    request->request_type = options->trigger_trace ? VORN_REQUEST_TYPE_TRIGGER : VORN_REQUEST_TYPE_REGULAR;
    request->timestamp = options->timestamp;
    if (options->pd_keys) replace_request_text(VORN_G(pd_keys), options->pd_keys, options->pd_keys_len);
}

// A pair array being filled; `at` is the next free slot. The request's own
// events fit in the local slots; longer lists go to the request heap.
struct PairList {
    static constexpr size_t kLocalPairs = 32;
    vorn_kv_t local[kLocalPairs];
    vorn_kv_t *pairs;
    int at = 0;

    explicit PairList(size_t room)
        : pairs(room <= kLocalPairs ? local : static_cast<vorn_kv_t *>(safe_emalloc(room, sizeof(vorn_kv_t), 0))) {}
    ~PairList() {
        if (pairs != local) efree(pairs);
    }
    PairList(const PairList &) = delete;
    PairList &operator=(const PairList &) = delete;

    void add(int type, const char *key, const void *value, size_t len) { pairs[at++] = {type, key, value, len}; }
    void add_string(const char *key, const char *value) {
        if (value) add(VORN_KV_STRING, key, value, 0);
    }
    void end() { pairs[at] = {VORN_KV_END, nullptr, nullptr, 0}; }
};

void copy_caller_pairs(PairList &list, const vorn_kv_t *pairs, int count) {
    for (int i = 0; pairs && i < count; i++) list.pairs[list.at++] = pairs[i];
}

// Entry event of a traced request: the caller's pairs, the request's
// server variables, the decision, then the trigger-trace options.
void send_entry_event(const char *layer, const int *sample_rate, const int *sample_source, const vorn_kv_t *pairs,
                      int count, int flags) {
    static const int kTrue = 1;
    HashTable *custom = VORN_G(custom_kvs);
    size_t room =
        static_cast<size_t>(count > 0 ? count : 0) + (custom ? zend_hash_num_elements(custom) : 0) + kRequestPairs + 1;
    PairList list(room);
    copy_caller_pairs(list, pairs, count);

    // A login form sent by GET puts its password in the request's own query,
    // so the reported URL is redacted as an outgoing call's is.
    const char *uri = php_vorn_server_value(VORN_SERVER_REQUEST_URI);
    char *url = nullptr;
    if (uri) {
        size_t length = std::strlen(uri);
        url = static_cast<char *>(emalloc(length + 1));
        vorn_remote_url_redact(uri, length, url, length + 1);
    }
    list.add_string("URL", url ? url : php_vorn_server_value(VORN_SERVER_SCRIPT_NAME));
    list.add_string("HTTP-Host", php_vorn_server_value(VORN_SERVER_HTTP_HOST));
    list.add_string("Method", php_vorn_server_value(VORN_SERVER_REQUEST_METHOD));
    list.add_string("ClientIP", php_vorn_server_value(VORN_SERVER_REMOTE_ADDR));
    list.add_string("Forwarded-For", php_vorn_server_value(VORN_SERVER_HTTP_X_FORWARDED_FOR));
    list.add_string("Forwarded-Host", php_vorn_server_value(VORN_SERVER_HTTP_X_FORWARDED_HOST));
    list.add(VORN_KV_INT, "SampleSource", sample_source, sizeof(int));
    list.add(VORN_KV_INT, "SampleRate", sample_rate, sizeof(int));
    if (VORN_G(triggered_trace)) list.add(VORN_KV_BOOL, "TriggeredTrace", &kTrue, sizeof(int));
    list.add_string("PDKeys", VORN_G(pd_keys));
    if (custom) {
        zend_string *key;
        zval *value;
        // clang-format off
        ZEND_HASH_FOREACH_STR_KEY_VAL(custom, key, value) {
            if (key && Z_TYPE_P(value) == IS_STRING) list.add_string(ZSTR_VAL(key), Z_STRVAL_P(value));
        } ZEND_HASH_FOREACH_END();
        // clang-format on
    }
    list.end();

    php_vorn_trace_event(layer, "entry", list.pairs, flags);
    if (url) efree(url);
}

// An exit event prepared by an earlier start and never sent would otherwise
// be taken by the next request's first event.
void discard_exit_event(void) {
    if (VORN_G(exit_event_state) == 0) return;
    vorn_event_destroy(&VORN_G(exit_event));
    VORN_G(exit_event_state) = 0;
}

void traced_start(const char *layer, const int *sample_rate, const int *sample_source, const vorn_kv_t *pairs,
                  int count, int flags) {
    VORN_G(tracing) = 1;
    send_entry_event(layer, sample_rate, sample_source, pairs, count, flags);
    php_vorn_profiler_trace_started();

    // The exit event's op id is drawn now so that the client learns the X-Trace
    // of the request's last event before the script runs.
    discard_exit_event();
    if (vorn_event_init(&VORN_G(exit_event), vorn_context_get(), nullptr) == 0) {
        VORN_G(exit_event_state) = 1;
        php_vorn_add_event_xtrace_header(&VORN_G(exit_event));
    }
    replace_request_text(VORN_G(pending_xtrace), nullptr, 0);
}

void untraced_start(void) {
    vorn_metadata_t *context = vorn_context_get();
    context->flags &= static_cast<uint8_t>(~VORN_METADATA_FLAG_SAMPLED);
    php_vorn_add_xtrace_header(context);
}

// The X-Trace to continue: the argument, a context set by the script before
// the trace started (even an empty one), the request header, the INI value.
const char *incoming_xtrace(const char *xtrace) {
    if (xtrace && xtrace[0]) return xtrace;
    if (VORN_G(pending_xtrace)) return VORN_G(pending_xtrace);
    const char *header = php_vorn_server_value(VORN_SERVER_HTTP_X_TRACE);
    return header ? header : VORN_INI_STRING("corvatide.xtrace");
}

// Makes the incoming X-Trace the thread's context. Refused: empty or
// unparsable texts, and other versions than 2, which the tracing decision
// ignores: continuing their task ids would put a new trace's events under
// the caller's trace.
bool continue_xtrace(const char *xtrace) {
    if (!xtrace[0]) return false;
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    bool usable = vorn_metadata_fromstr(&md, xtrace, std::strlen(xtrace)) == 0 && md.version == kXTraceVersion;
    if (usable) vorn_context_set(&md);
    vorn_metadata_destroy(&md);
    return usable;
}

// True when the X-Trace tried was the caller's header, or there was none: a
// caller's invalid X-Trace does not hide its traceparent, an X-Trace the
// script or the INI settings gave does.
bool caller_xtrace(const char *xtrace, const char *in_xtrace) {
    if ((xtrace && xtrace[0]) || VORN_G(pending_xtrace)) return false;
    return !in_xtrace[0] || in_xtrace == php_vorn_server_value(VORN_SERVER_HTTP_X_TRACE);
}

// Without a usable X-Trace, the trace of a W3C traceparent header: its X-Trace
// text goes into `xtrace` (VORN_MAX_METADATA_STR_LEN bytes) and becomes the
// context. False when there is no valid header.
bool continue_traceparent(char *xtrace) {
    const char *header = php_vorn_server_value(VORN_SERVER_HTTP_TRACEPARENT);
    vorn_metadata_t md;
    if (!header || vorn_traceparent_parse(header, std::strlen(header), &md) != 0) return false;
    vorn_metadata_tostr(&md, xtrace, VORN_MAX_METADATA_STR_LEN);
    vorn_context_set(&md);
    return true;
}

// Other vendors' tracestate members travel on with the trace they were
// written for: only when the traceparent names the continued trace (the
// caller may have sent X-Trace, which wins, beside it).
void keep_tracestate(void) {
    const char *parent = php_vorn_server_value(VORN_SERVER_HTTP_TRACEPARENT);
    const char *state = php_vorn_server_value(VORN_SERVER_HTTP_TRACESTATE);
    vorn_metadata_t md;
    if (!parent || !state || vorn_traceparent_parse(parent, std::strlen(parent), &md) != 0) return;
    const vorn_metadata_t *context = vorn_context_get();
    if (!vorn_metadata_is_valid(context) || std::memcmp(context->ids, md.ids, VORN_MAX_TASK_ID_LEN) != 0) return;
    char kept[VORN_TRACESTATE_MAX_LEN + 1];
    size_t length = vorn_tracestate_others(state, std::strlen(state), kept, sizeof(kept));
    if (length) replace_request_text(VORN_G(w3c_tracestate), kept, length);
}

// A new trace of its own, sampled until the decision says otherwise.
void start_new_context(void) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    md.flags |= VORN_METADATA_FLAG_SAMPLED;
    vorn_context_set(&md);
    vorn_metadata_destroy(&md);
}

// The decision request of this request: its service, the X-Trace it
// continues (null for a new trace) and its trigger-trace headers.
void build_decision_request(vorn_decision_request_t *request, const char *in_xtrace) {
    php_vorn_decision_request_defaults(request, VORN_G(request_service_name));
    request->in_xtrace = in_xtrace;
    request->options = php_vorn_server_value(VORN_SERVER_HTTP_X_TRACE_OPTIONS);
    request->signature = php_vorn_server_value(VORN_SERVER_HTTP_X_TRACE_OPTIONS_SIGNATURE);
}

// Takes the decision; its rate and source also go to the caller's cells.
int decide(const vorn_decision_request_t &request, vorn_decision_result_t *result, int *sample_rate,
           int *sample_source) {
    *result = {};
    result->version = 2;
    result->auth_status = VORN_TRACING_DECISIONS_AUTH_NOT_PRESENT;
    int rc = vorn_tracing_decisions(&request, result);
    if (sample_rate) *sample_rate = result->sample_rate;
    if (sample_source) *sample_source = result->sample_source;
    VORN_G(do_metrics) = result->record_metrics;
    if (result->decision_type == VORN_DECISION_TYPE_TRIGGER) VORN_G(triggered_trace) = 1;
    return rc;
}

// A child forked while a request runs (pcntl_fork in a script) goes on with
// a copy of the parent's request: its trace, context and prepared exit event
// belong to the parent, which sends them. The child stays silent for that
// request (no events, no request span for the metrics); a trace the child
// starts itself gets a new context, and its first event re-creates the
// reporter for the child's process. Runs in the child on the forking thread,
// the only one there, which is the request thread of non-thread-safe PHP.
void forget_parent_request(void) {
    VORN_G(trace_started) = 0;
    VORN_G(tracing) = 0;
    VORN_G(do_metrics) = 0;
    // Freed at request end, once the engine runs again.
    if (VORN_G(exit_event_state) > 1) VORN_G(exit_event_state) = 1;
    vorn_context_clear();
}

pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

void install_fork_handler(void) {
    pthread_atfork(nullptr, nullptr, forget_parent_request);
}

}  // namespace

const char php_vorn_request_layer[] = "PHP";

int php_vorn_start_trace(const char *layer, const char *xtrace, int *sample_rate, int *sample_source,
                         const vorn_kv_t *pairs, int count, int flags) {
    // Once a trace can start, a fork can take a copy of it.
    pthread_once(&fork_handler_once, install_fork_handler);
    const char *in_xtrace = incoming_xtrace(xtrace);
    set_trace_layer(layer ? layer : "");
    int filter = setup_vorn_configuration();
    // The request stays untraced without touching the library (see there).
    if (!php_vorn_library_started) return 0;

    char w3c_xtrace[VORN_MAX_METADATA_STR_LEN];
    replace_request_text(VORN_G(w3c_tracestate), nullptr, 0);
    if (continue_xtrace(in_xtrace)) {
        keep_tracestate();
    } else if (caller_xtrace(xtrace, in_xtrace) && continue_traceparent(w3c_xtrace)) {
        in_xtrace = w3c_xtrace;
        keep_tracestate();
    } else {
        start_new_context();
        in_xtrace = nullptr;
        flags |= VORN_EVENT_NO_EDGE;
    }

    vorn_decision_request_t request;
    build_decision_request(&request, in_xtrace);
    vorn_trace_options_t options;
    if (request.options) read_trace_options(request.options, &options, &request);

    vorn_decision_result_t result;
    int rc = decide(request, &result, sample_rate, sample_source);
    if (request.options) php_vorn_add_options_response_header(rc, options, result);

    int rate = result.sample_rate;
    int source = result.sample_source;
    if (result.sampled && filter) {
        traced_start(layer, &rate, &source, pairs, count, flags);
    } else {
        untraced_start();
    }
    return 0;
}

void php_vorn_end_trace(const vorn_kv_t *pairs, int count, int flags) {
    if (!VORN_G(tracing)) {
        discard_exit_event();
        set_trace_layer(nullptr);
        return;
    }

    int profile_spans = -1;
    if (VORN_G(profiling) == 1) profile_spans = VORN_G(profiler_last_tick) ? 1 : 0;
    int64_t status = SG(sapi_headers).http_response_code;

    PairList list(static_cast<size_t>(count > 0 ? count : 0) + 4);
    copy_caller_pairs(list, pairs, count);
    list.add(VORN_KV_INT, "ProfileSpans", &profile_spans, sizeof(int));
    if (VORN_G(transaction_name)[0]) list.add_string("TransactionName", VORN_G(transaction_name));
    list.add(VORN_KV_INT, "Status", &status, sizeof(status));
    list.end();

    if (VORN_G(exit_event_state)) VORN_G(exit_event_state) = 2;
    php_vorn_trace_event(VORN_G(trace_layer), "exit", list.pairs, flags);
    // Not taken when the context was no longer sampled (the script replaced it).
    discard_exit_event();
    set_trace_layer(nullptr);

    if (VORN_G(tracing) == 1) vorn_context_clear();
    VORN_G(tracing) = 0;
}
