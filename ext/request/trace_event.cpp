// The one way PHP-side code sends an event in the current trace, the info
// pairs it carries, and the trace id that log lines can be tagged with.
// Request thread only.
#define VORN_LOG_UNIT "api"

#include "request/trace_event.h"

#include <cstring>

#include "errors/backtrace.h"
#include "module/startup.h"
#include "php_corvatide.h"
#include "vorn/bson.h"
#include "vorn/event.h"
#include "vorn/metadata.h"

namespace {

// Trace channel of the reporter.
constexpr int kTraceChannel = 0;
// Task id digits of an X-Trace text: characters 2 to 41.
constexpr size_t kTaskIdOffset = 2;
constexpr size_t kTaskIdDigits = 40;

// An edge is only worth adding to an earlier op of this very trace; the
// context's own op gets its edge when the event is sent.
int add_edge_within_trace(vorn_event_t *evt, const vorn_metadata_t *md, const vorn_metadata_t *context) {
    if (!vorn_metadata_same_task_id(md, context) || vorn_metadata_same_op_id(md, context)) return 0;
    return vorn_event_add_edge(evt, md);
}

// A string pair under a literal key, measured at compile time.
template <size_t N>
int add_info(vorn_event_t *evt, const char (&key)[N], const char *value) {
    return value ? vorn_event_add_info_n(evt, key, N - 1, value, std::strlen(value)) : 0;
}

}  // namespace

int php_vorn_event_add_info(vorn_event_t *evt, int type, const char *key, const void *value, size_t len) {
    if (!value) return 0;
    switch (type) {
        case VORN_KV_STRING:
            return vorn_event_add_info(evt, key, static_cast<const char *>(value));
        case VORN_KV_INT:
            if (len == sizeof(int32_t))
                return vorn_event_add_info_int64(evt, key, *static_cast<const int32_t *>(value));
            if (len == sizeof(int64_t))
                return vorn_event_add_info_int64(evt, key, *static_cast<const int64_t *>(value));
            return 0;
        case VORN_KV_DOUBLE:
            return vorn_event_add_info_double(evt, key, *static_cast<const double *>(value));
        case VORN_KV_BINARY:
            return vorn_event_add_info_binary(evt, key, static_cast<const char *>(value), len);
        case VORN_KV_BSON: {
            vorn_bson doc = {const_cast<char *>(static_cast<const char *>(value)), 0};
            return vorn_event_add_info_bson(evt, key, &doc);
        }
        case VORN_KV_METADATA:
            return add_edge_within_trace(evt, static_cast<const vorn_metadata_t *>(value), vorn_context_get());
        case VORN_KV_BACKTRACE: {
            if (!VORN_INI_ON("corvatide.enable_backtrace")) return 0;
            char *text = vorn_make_backtrace(kVornBacktraceFrames, nullptr,
                                             const_cast<HashTable *>(static_cast<const HashTable *>(value)));
            int rc = text ? vorn_event_add_info(evt, "Backtrace", text) : 0;
            if (text) efree(text);
            return rc;
        }
        case VORN_KV_XTRACE: {
            vorn_metadata_t md;
            vorn_metadata_init(&md);
            int rc = vorn_metadata_fromstr(&md, static_cast<const char *>(value), len) == 0
                         ? add_edge_within_trace(evt, &md, vorn_context_get())
                         : 0;
            vorn_metadata_destroy(&md);
            return rc;
        }
        case VORN_KV_BOOL:
            return vorn_event_add_info_bool(evt, key, *static_cast<const int *>(value) != 0);
        default:
            return 0;
    }
}

int php_vorn_event_add_kv(vorn_event_t *evt, const vorn_kv_t *pair) {
    return php_vorn_event_add_info(evt, pair->type, pair->key, pair->value, pair->len);
}

namespace {

// The four memory figures of every event as laid out in the document: the
// keys are fixed, so the elements are a copy of this with the values stored.
constexpr char kMemoryElements[] =
    "\x12Memory-Used\0\0\0\0\0\0\0\0\0"
    "\x12Memory-Used-Real\0\0\0\0\0\0\0\0\0"
    "\x12Memory-Peak\0\0\0\0\0\0\0\0\0"
    "\x12Memory-Peak-Real\0\0\0\0\0\0\0\0";  // the literal's NUL ends the last value

// The values over their places in a copy of kMemoryElements at `elements`.
void store_memory_figures(char *elements) {
    // Offsets of the values: after the type byte, key and NUL of each element.
    constexpr size_t used = 1 + sizeof "Memory-Used";
    constexpr size_t used_real = used + 8 + 1 + sizeof "Memory-Used-Real";
    constexpr size_t peak = used_real + 8 + 1 + sizeof "Memory-Peak";
    constexpr size_t peak_real = peak + 8 + 1 + sizeof "Memory-Peak-Real";
    static_assert(peak_real + 8 == sizeof kMemoryElements, "layout of the memory elements");
    const int64_t figures[] = {
        static_cast<int64_t>(zend_memory_usage(0)),
        static_cast<int64_t>(zend_memory_usage(1)),
        static_cast<int64_t>(zend_memory_peak_usage(0)),
        static_cast<int64_t>(zend_memory_peak_usage(1)),
    };
    std::memcpy(elements + used, &figures[0], 8);
    std::memcpy(elements + used_real, &figures[1], 8);
    std::memcpy(elements + peak, &figures[2], 8);
    std::memcpy(elements + peak_real, &figures[3], 8);
}

// "Label" and "Layer" of events whose texts are literals, followed by the
// memory elements, as they stand in a document: laid out at the first event
// of each pair of texts and copied into every later one. A pair whose
// elements would not fit takes the ordinary way. Request thread only.
constexpr size_t kFixedHeadRoom = 128;
struct FixedHead {
    const char *layer;
    const char *label;
    size_t size;  // of Label and Layer, without the memory elements
    char bytes[kFixedHeadRoom + sizeof kMemoryElements];
};
FixedHead fixed_heads[16];

const FixedHead *fixed_head(const char *layer, const char *label) {
    const auto key = reinterpret_cast<uintptr_t>(layer) ^ (reinterpret_cast<uintptr_t>(label) >> 3);
    FixedHead &head = fixed_heads[(key ^ (key >> 7)) % (sizeof fixed_heads / sizeof fixed_heads[0])];
    if (head.layer == layer && head.label == label) return &head;
    const size_t label_len = std::strlen(label);
    const size_t layer_len = std::strlen(layer);
    if (label_len + layer_len + 2 * (2 + sizeof "Label" + 4) > kFixedHeadRoom) return nullptr;
    char *end = vorn_bson_lay_string(head.bytes, "Label", 5, label, label_len);
    end = vorn_bson_lay_string(end, "Layer", 5, layer, layer_len);
    head.size = static_cast<size_t>(end - head.bytes);
    std::memcpy(end, kMemoryElements, sizeof kMemoryElements);
    head.layer = layer;
    head.label = label;
    return &head;
}

// Label, Layer and, when nothing comes between them, the memory figures,
// under one reservation. False when the event takes the ordinary way.
bool add_fixed_head(vorn_event_t *evt, const char *layer, const char *label, bool memory_next) {
    const FixedHead *head = fixed_head(layer, label);
    if (!head) return false;
    const size_t size = head->size + (memory_next ? sizeof kMemoryElements : 0);
    char *at = vorn_event_extend(evt, size);
    if (!at) return true;  // as the ordinary appends, a full event only loses these
    std::memcpy(at, head->bytes, size);
    if (memory_next) store_memory_figures(at + head->size);
    return true;
}

}  // namespace

void php_vorn_event_add_memory(vorn_event_t *evt) {
    // Written straight into the document: the keys, then the values over
    // their places.
    char *elements = vorn_event_extend(evt, sizeof kMemoryElements);
    if (!elements) return;
    std::memcpy(elements, kMemoryElements, sizeof kMemoryElements);
    store_memory_figures(elements);
}

int php_vorn_reporter_send(vorn_metadata_t *md, vorn_event_t *evt, int flags) {
    if (!(flags & VORN_EVENT_NO_EDGE)) vorn_event_add_edge(evt, md);
    if (const char *service = VORN_G(request_service_name)) add_info(evt, "SN", service);
    return vorn_event_send(kTraceChannel, evt, md);
}

void php_vorn_event_add_bt(vorn_event_t *evt, bool force) {
    if (!force && !VORN_INI_ON("corvatide.enable_backtrace")) return;
    char *text = vorn_get_backtrace(kVornBacktraceFrames, nullptr);
    if (!text) return;
    vorn_event_add_info(evt, "Backtrace", text);
    efree(text);
}

void php_vorn_event_add_bson_bt(vorn_event_t *evt, bool force) {
    if (!force && !VORN_INI_ON("corvatide.enable_backtrace")) return;
    char *document = vorn_get_backtrace_bson(nullptr, nullptr);
    if (!document) return;
    vorn_bson doc = {document, 0};
    vorn_event_add_info_bson(evt, "Backtrace", &doc);
    efree(document);
}

void php_vorn_event_add_args(vorn_event_t *evt) {
    if (!VORN_INI_ON("corvatide.enable_function_args")) return;
    char *document = vorn_get_args_bson(nullptr, nullptr);
    if (!document) return;
    vorn_bson doc = {document, 0};
    vorn_event_add_info_bson(evt, "Args", &doc);
    efree(document);
}

void php_vorn_trace_event(const char *layer, const char *label, const vorn_kv_t *pairs, int flags) {
    vorn_metadata_t *md = vorn_context_get();
    if (!vorn_metadata_has_task_id(md) || !(md->flags & VORN_METADATA_FLAG_SAMPLED)) return;

    vorn_event_t own;
    vorn_event_t *evt = &own;
    if (VORN_G(exit_event_state) > 1) {
        evt = &VORN_G(exit_event);
        VORN_G(exit_event_state) = 0;
    } else if (vorn_event_init(&own, md, nullptr) != 0) {
        return;
    }

    const bool memory_next = !(flags & (VORN_EVENT_BACKTRACE | VORN_EVENT_BSON_BACKTRACE | VORN_EVENT_ARGS));
    const bool fixed =
        (flags & VORN_EVENT_FIXED_NAMES) && layer && label && add_fixed_head(evt, layer, label, memory_next);
    if (!fixed) {
        add_info(evt, "Label", label);
        if (layer) add_info(evt, "Layer", layer);
    }
    bool force = (flags & VORN_EVENT_FORCE_BACKTRACE) != 0;
    if (flags & VORN_EVENT_BACKTRACE) {
        php_vorn_event_add_bt(evt, force);
    } else if (flags & VORN_EVENT_BSON_BACKTRACE) {
        php_vorn_event_add_bson_bt(evt, force);
    }
    if (flags & VORN_EVENT_ARGS) php_vorn_event_add_args(evt);
    if (!fixed || !memory_next) php_vorn_event_add_memory(evt);
    for (const vorn_kv_t *pair = pairs; pair && pair->type != VORN_KV_END; ++pair) {
        // An exit event's edge to its entry: the context is at hand.
        if (pair->type == VORN_KV_METADATA && pair->value) {
            add_edge_within_trace(evt, static_cast<const vorn_metadata_t *>(pair->value), md);
        } else {
            php_vorn_event_add_kv(evt, pair);
        }
    }

    php_vorn_reporter_send(md, evt, flags);
    vorn_event_destroy(evt);
    VORN_G(tracing) = 1;
}

void php_vorn_get_log_trace_id(char *buffer, size_t size) {
    if (!buffer || size <= kTaskIdDigits) return;
    // A task id shorter than the usual 20 bytes (older X-Trace forms) keeps
    // its own digits, padded with zeros: the text goes on with the op id.
    char text[VORN_MAX_METADATA_STR_LEN];
    // Without the library (CLI not enabled, invalid settings) there is no
    // context: its first use would start a reporter nobody configured.
    const vorn_metadata_t *context = php_vorn_library_started ? vorn_context_get() : nullptr;
    size_t digits = kTaskIdDigits;
    if (!context || vorn_metadata_tostr(context, text, sizeof(text)) != 0)
        digits = 0;
    else if (context->task_len * 2 < kTaskIdDigits)
        digits = context->task_len * 2;
    std::memcpy(buffer, text + kTaskIdOffset, digits);
    std::memset(buffer + digits, '0', kTaskIdDigits - digits);
    size_t at = kTaskIdDigits;
    if (size > at + 1) buffer[at++] = '-';
    if (size > at + 1) buffer[at++] = VORN_G(tracing) ? '1' : '0';
    buffer[at] = '\0';
}

char *php_vorn_log_append_trace_id(const char *message) {
    if (!message) return nullptr;
    const char *mode = VORN_INI_STRING("corvatide.log_trace_id");
    bool wanted = std::strcmp(mode, "enabled") == 0 || (std::strcmp(mode, "sampled_only") == 0 && VORN_G(tracing));
    if (!wanted) return nullptr;
    char id[kTaskIdDigits + 3];
    php_vorn_get_log_trace_id(id, sizeof(id));
    char *appended = nullptr;
    spprintf(&appended, 0, "%s [%s=%s]", message, "cv.traceId", id);
    return appended;
}
