/* The response headers a request's trace start adds: "X-Trace" with the
 * trace's last event, and the answer to a trigger-trace options header.
 * Request thread only; nothing is added once output has gone out, nor under
 * the command-line SAPI. */
#ifndef PHP_CORVATIDE_RESPONSE_HEADERS_H
#define PHP_CORVATIDE_RESPONSE_HEADERS_H

#include "vorn/decisions.h"
#include "vorn/event.h"
#include "vorn/metadata.h"
#include "vorn/trace_options.h"

/* "X-Trace: <md>" when the metadata has a text form; none otherwise. */
void php_vorn_add_xtrace_header(const vorn_metadata_t *md);
/* The same for an event's metadata, its text copied from the event's
 * document instead of written again. */
void php_vorn_add_event_xtrace_header(const vorn_event_t *evt);

/* "X-Trace-Options-Response" for the decision `rc` and `result` taken on the
 * request's parsed options header. */
void php_vorn_add_options_response_header(int rc, const vorn_trace_options_t &options,
                                          const vorn_decision_result_t &result);

#endif /* PHP_CORVATIDE_RESPONSE_HEADERS_H */
