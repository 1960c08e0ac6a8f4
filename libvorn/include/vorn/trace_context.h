/* W3C trace context: the "traceparent" and "tracestate" request headers that
 * other tracers speak, read from incoming requests and written beside
 * "X-Trace" on outgoing ones.
 *
 * A traceparent maps onto X-Trace metadata: the task id is the 16 trace-id
 * bytes followed by 4 zero bytes, the op id is the parent id, and the
 * sampled flag is bit 0 of the trace flags. The way back takes the first 16
 * task-id bytes.
 *
 * Pure functions over caller buffers: any thread. */
#ifndef VORN_TRACE_CONTEXT_H
#define VORN_TRACE_CONTEXT_H

#include <stddef.h>

#include "vorn/metadata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "00-" 32 hex "-" 16 hex "-" 2 hex, without the terminator. */
#define VORN_TRACEPARENT_LEN 55
/* The list-member limit of a tracestate header. */
#define VORN_TRACESTATE_MAX_MEMBERS 32
/* The longest tracestate the extension writes; members beyond it are
 * dropped from the right, as the standard allows. */
#define VORN_TRACESTATE_MAX_LEN 512
/* This system's tracestate key. */
#define VORN_TRACESTATE_KEY "corvatide"

/* Reads `len` bytes of a traceparent header (no terminator needed; optional
 * white space around it is allowed). Version 00 must be exactly 55
 * characters; a later version (not "ff") may carry more fields after a "-",
 * which are ignored. Lower-case hex only; all-zero trace or parent ids are
 * invalid. Fills `md` (X-Trace version 2) and returns 0, or returns -1 and
 * leaves `md` unchanged. */
int vorn_traceparent_parse(const char *text, size_t len, vorn_metadata_t *md);

/* Writes the traceparent of `md` (VORN_TRACEPARENT_LEN characters and a NUL)
 * into `buf`; returns the length, or 0 when `md` has no task and op id of
 * the standard lengths or `size` is too small. */
size_t vorn_traceparent_format(const vorn_metadata_t *md, char *buf, size_t size);

/* The list members of an incoming tracestate header that belong to other
 * vendors, joined by ",": this system's own member is dropped (a fresh one
 * goes first on the way out). A header that breaks the standard's rules (a
 * malformed member, a key twice, more than 32 members) is ignored as a
 * whole. Writes at most `size` - 1 characters and a NUL into `out`; returns
 * the length (0: nothing to keep). Members that do not fit are dropped from
 * the right. */
size_t vorn_tracestate_others(const char *text, size_t len, char *out, size_t size);

/* The outgoing tracestate: this system's member
 * ("corvatide=<op id>-<flags>") first, then `others` as returned by
 * vorn_tracestate_others, at most 32 members and VORN_TRACESTATE_MAX_LEN
 * characters (dropping from the right). Returns the length written into
 * `out` (with a NUL), 0 when `md` is unusable or `size` too small. */
size_t vorn_tracestate_merge(const vorn_metadata_t *md, const char *others, size_t others_len, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VORN_TRACE_CONTEXT_H */
