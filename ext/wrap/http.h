/* What the outgoing HTTP families (curl.cpp, http_stream.cpp) share: the
 * trace headers an outgoing request carries and the response's X-Trace.
 *
 * Request thread only. */
#ifndef PHP_CORVATIDE_WRAP_HTTP_H
#define PHP_CORVATIDE_WRAP_HTTP_H

#include <cstddef>

#include "php.h"
#include "vorn/metadata.h"
#include "vorn/trace_context.h"

/* The headers the extension adds, each only when the script sent none of
 * that name (names compare case-insensitively). A script that sends its own
 * traceparent gets no tracestate either: the two belong together. */
struct php_vorn_trace_headers {
    char xtrace[9 + VORN_MAX_METADATA_STR_LEN];        /* "X-Trace: ..." or "" */
    char traceparent[13 + VORN_TRACEPARENT_LEN + 1];   /* "traceparent: ..." or "" */
    char tracestate[12 + VORN_TRACESTATE_MAX_LEN + 1]; /* "tracestate: ..." or "" */
    zend_string *strings[3];                           /* the three lines again (request heap), null for "" */
};

/* Which of the three header names `line` ("Name: value") carries: 1
 * X-Trace, 2 traceparent, 4 tracestate, 0 none. */
unsigned php_vorn_trace_header_kind(const char *line, size_t length);

/* The header lines for the current trace context, leaving out the kinds in
 * `present` (bits as above); null when the context is not valid: nothing
 * to send. Kept (strings included: take a reference to keep one) until the
 * context or `present` changes (an untraced request keeps its context
 * throughout) or the request ends. */
const php_vorn_trace_headers *php_vorn_trace_headers_get(unsigned present);

/* Request start and end: forget the kept header lines (the next request
 * may continue the same context with other tracestate entries). */
void php_vorn_trace_headers_request_start(void);
void php_vorn_trace_headers_request_end(void);

/* The X-Trace value of a response header line ("X-Trace: 2B...", any case,
 * white space around), when it is one and parses as metadata; its text is
 * copied into `value` (VORN_MAX_METADATA_STR_LEN bytes). */
bool php_vorn_response_xtrace(const char *line, size_t length, char *value);

#endif /* PHP_CORVATIDE_WRAP_HTTP_H */
