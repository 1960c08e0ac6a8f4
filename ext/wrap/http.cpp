// Trace headers of outgoing HTTP requests and the X-Trace of their
// responses. Request thread only.
#include "wrap/http.h"

#include <cstdio>
#include <cstring>

#include "php_corvatide.h"
#include "vorn/trace_context.h"

namespace {

// White space as header trimming treats it: space, tab, and the CR and LF a line may still carry.
bool is_ows(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The name of a header line, up to its ":" with white space trimmed;
// false when the line has no ":".
bool header_name(const char *line, size_t length, const char **name, size_t *name_length) {
    // The first colon ends the name, so in "X-Trace: a:b" the value's later colons stay out of it;
    // memchr keeps the search inside `length`, so the line need not end in a NUL.
    const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
    if (!colon) return false;
    size_t start = 0;
    size_t end = static_cast<size_t>(colon - line);
    while (start < end && is_ows(line[start])) start++;
    while (end > start && is_ows(line[end - 1])) end--;
    *name = line + start;
    *name_length = end - start;
    return true;
}

bool header_name_is(const char *line, size_t length, const char *name) {
    const char *found;
    size_t found_length;
    return header_name(line, length, &found, &found_length) && found_length == std::strlen(name) &&
           strncasecmp(found, name, found_length) == 0;
}

}  // namespace

// Example: " traceparent : 00-..." trims to an 11-byte name, matches case-insensitively and gives
// 2; callers OR the results into the `present` bits.
unsigned php_vorn_trace_header_kind(const char *line, size_t length) {
    const char *name;
    size_t name_length;
    if (!header_name(line, length, &name, &name_length)) return 0;
    // The three names differ in length: one comparison at the most.
    switch (name_length) {
        case 7:
            return strncasecmp(name, "X-Trace", 7) == 0 ? 1 : 0;
        case 11:
            return strncasecmp(name, "traceparent", 11) == 0 ? 2 : 0;
        case 10:
            return strncasecmp(name, "tracestate", 10) == 0 ? 4 : 0;
        default:
            return 0;
    }
}

namespace {

// All three lines are emptied first, so a false return or a skipped kind leaves "" behind; false
// only when the context is not valid.
bool build_trace_headers(php_vorn_trace_headers *headers, const vorn_metadata_t *context, unsigned present) {
    headers->xtrace[0] = headers->traceparent[0] = headers->tracestate[0] = '\0';
    if (!vorn_metadata_is_valid(context)) return false;
    if (!(present & 1)) {
        // Nine is the length of "X-Trace: "; the metadata text is written just after it, inside
        // the 9 + VORN_MAX_METADATA_STR_LEN buffer.
        std::memcpy(headers->xtrace, "X-Trace: ", 9);
        vorn_metadata_tostr(context, headers->xtrace + 9, VORN_MAX_METADATA_STR_LEN);
    }
    // A script's own traceparent also suppresses tracestate, and a traceparent that fails to
    // format leaves tracestate out too.
    if (present & 2) return true;
    std::memcpy(headers->traceparent, "traceparent: ", 13);
    if (!vorn_traceparent_format(context, headers->traceparent + 13, VORN_TRACEPARENT_LEN + 1)) {
        headers->traceparent[0] = '\0';
        return true;
    }
    if (present & 4) return true;
    // The configured entries of other vendors are merged with ours; null merges none, with length
    // 0.
    const char *others = VORN_G(w3c_tracestate);
    std::memcpy(headers->tracestate, "tracestate: ", 12);
    if (!vorn_tracestate_merge(context, others, others ? std::strlen(others) : 0, headers->tracestate + 12,
                               VORN_TRACESTATE_MAX_LEN + 1)) {
        headers->tracestate[0] = '\0';
    }
    return true;
}

// The lines last built, for the context and kinds they were built for.
// Request thread only.
struct KeptHeaders {
    bool kept;
    bool valid;
    unsigned present;
    vorn_metadata_t context;
    php_vorn_trace_headers headers;
};
// Shared by every call in the request and forgotten at its start and end.
KeptHeaders kept_headers;

void release_strings(php_vorn_trace_headers *headers) {
    for (zend_string *&line : headers->strings) {
        if (line) zend_string_release(line);
        line = nullptr;
    }
}

}  // namespace

const php_vorn_trace_headers *php_vorn_trace_headers_get(unsigned present) {
    KeptHeaders &kept = kept_headers;
    const vorn_metadata_t *context = vorn_context_get();
    // Rebuilt only when nothing is kept, the skipped kinds differ or the context changed; the old
    // strings are released first, as their slots are overwritten.
    if (!kept.kept || kept.present != present || !vorn_metadata_is_same(&kept.context, context)) {
        if (kept.kept) release_strings(&kept.headers);
        kept.valid = build_trace_headers(&kept.headers, context, present);
        php_vorn_trace_headers &headers = kept.headers;
        const char *lines[] = {headers.xtrace, headers.traceparent, headers.tracestate};
        for (size_t at = 0; at < 3; at++) {
            size_t length = std::strlen(lines[at]);
            // An empty line gets null, so callers can skip it without a length check.
            headers.strings[at] = length ? zend_string_init(lines[at], length, 0) : nullptr;
        }
        vorn_metadata_copy(&kept.context, context);
        kept.present = present;
        kept.kept = true;
    }
    // An invalid build is kept too, so repeated calls in the same context return null without
    // rebuilding.
    return kept.valid ? &kept.headers : nullptr;
}

void php_vorn_trace_headers_request_start(void) {
    // A request whose end step did not run left its strings to the request
    // heap, which is gone with them.
    for (zend_string *&line : kept_headers.headers.strings) line = nullptr;
    kept_headers.kept = false;
}

void php_vorn_trace_headers_request_end(void) {
    if (kept_headers.kept) release_strings(&kept_headers.headers);
    kept_headers.kept = false;
}

bool php_vorn_response_xtrace(const char *line, size_t length, char *value) {
    // header_name_is has found a colon, so the memchr below cannot return null.
    if (!header_name_is(line, length, "X-Trace")) return false;
    const char *start = static_cast<const char *>(std::memchr(line, ':', length)) + 1;
    const char *end = line + length;
    while (start < end && is_ows(*start)) start++;
    while (end > start && is_ows(end[-1])) end--;
    size_t text_length = static_cast<size_t>(end - start);
    // The value must leave room for its terminating NUL in the VORN_MAX_METADATA_STR_LEN-byte
    // buffer.
    if (text_length >= VORN_MAX_METADATA_STR_LEN) return false;
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    // Parsed only as a check; `md` is dropped and only the text is copied out.
    if (vorn_metadata_fromstr(&md, start, text_length) != 0) return false;
    std::memcpy(value, start, text_length);
    value[text_length] = '\0';
    return true;
}
