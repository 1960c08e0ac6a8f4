// Trace headers of outgoing HTTP requests and the X-Trace of their
// responses. Request thread only.
#include "wrap/http.h"

#include <cstdio>
#include <cstring>

#include "php_corvatide.h"
#include "vorn/trace_context.h"

namespace {

bool is_ows(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The name of a header line, up to its ":" with white space trimmed.
bool header_name_is(const char *line, size_t length, const char *name) {
    const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
    if (!colon) return false;
    size_t start = 0;
    size_t end = static_cast<size_t>(colon - line);
    while (start < end && is_ows(line[start])) start++;
    while (end > start && is_ows(line[end - 1])) end--;
    size_t name_length = std::strlen(name);
    return end - start == name_length && strncasecmp(line + start, name, name_length) == 0;
}

}  // namespace

unsigned php_vorn_trace_header_kind(const char *line, size_t length) {
    if (header_name_is(line, length, "X-Trace")) return 1;
    if (header_name_is(line, length, "traceparent")) return 2;
    if (header_name_is(line, length, "tracestate")) return 4;
    return 0;
}

bool php_vorn_trace_headers_build(php_vorn_trace_headers *headers, unsigned present) {
    headers->xtrace[0] = headers->traceparent[0] = headers->tracestate[0] = '\0';
    const vorn_metadata_t *context = vorn_context_get();
    if (!vorn_metadata_is_valid(context)) return false;
    if (!(present & 1)) {
        std::memcpy(headers->xtrace, "X-Trace: ", 9);
        vorn_metadata_tostr(context, headers->xtrace + 9, VORN_MAX_METADATA_STR_LEN);
    }
    if (present & 2) return true;
    std::memcpy(headers->traceparent, "traceparent: ", 13);
    if (!vorn_traceparent_format(context, headers->traceparent + 13, VORN_TRACEPARENT_LEN + 1)) {
        headers->traceparent[0] = '\0';
        return true;
    }
    if (present & 4) return true;
    const char *others = VORN_G(w3c_tracestate);
    std::memcpy(headers->tracestate, "tracestate: ", 12);
    if (!vorn_tracestate_merge(context, others, others ? std::strlen(others) : 0, headers->tracestate + 12,
                               VORN_TRACESTATE_MAX_LEN + 1)) {
        headers->tracestate[0] = '\0';
    }
    return true;
}

bool php_vorn_response_xtrace(const char *line, size_t length, char *value) {
    if (!header_name_is(line, length, "X-Trace")) return false;
    const char *start = static_cast<const char *>(std::memchr(line, ':', length)) + 1;
    const char *end = line + length;
    while (start < end && is_ows(*start)) start++;
    while (end > start && is_ows(end[-1])) end--;
    size_t text_length = static_cast<size_t>(end - start);
    if (text_length >= VORN_MAX_METADATA_STR_LEN) return false;
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    if (vorn_metadata_fromstr(&md, start, text_length) != 0) return false;
    std::memcpy(value, start, text_length);
    value[text_length] = '\0';
    return true;
}
