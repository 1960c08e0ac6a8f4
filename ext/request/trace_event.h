/* The one way PHP-side code sends an event in the current trace: the info
 * pairs an event carries, the event flags, and the trace id that log lines
 * can be tagged with.
 *
 * Everything here runs on the request thread (non-thread-safe PHP). */
#ifndef PHP_CORVATIDE_TRACE_EVENT_H
#define PHP_CORVATIDE_TRACE_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include "vorn/event.h"
#include "vorn/metadata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Types of an info pair. */
#define VORN_KV_END 0      /* terminates an array of pairs */
#define VORN_KV_STRING 1   /* NUL-terminated text; len unused */
#define VORN_KV_INT 2      /* signed integer of len bytes (4 or 8) */
#define VORN_KV_DOUBLE 3   /* double */
#define VORN_KV_BINARY 4   /* len bytes */
#define VORN_KV_BSON 5     /* a complete BSON document */
#define VORN_KV_METADATA 6 /* a vorn_metadata_t: an "Edge" */
#define VORN_KV_BACKTRACE                                                                      \
    7                    /* a backtrace array (HashTable *) in debug_backtrace()'s format: its \
                            text as "Backtrace" when backtraces are on */
#define VORN_KV_XTRACE 8 /* X-Trace text of len bytes: an "Edge" */
#define VORN_KV_BOOL 9   /* int, non-zero is true */

/* One key/value pair for an event. The value is not copied before the event
 * is sent, so it must stay valid until then. */
typedef struct vorn_kv {
    int type;
    const char *key;
    const void *value;
    size_t len;
} vorn_kv_t;

/* Event flags. */
#define VORN_EVENT_NO_EDGE 1          /* no edge to the context's current op */
#define VORN_EVENT_BACKTRACE 2        /* text backtrace */
#define VORN_EVENT_BSON_BACKTRACE 4   /* BSON backtrace, when 2 is absent */
#define VORN_EVENT_ARGS 8             /* the current function's arguments */
#define VORN_EVENT_FORCE_BACKTRACE 64 /* backtrace even when backtraces are off */
/* Layer and label are literals, neither NULL: their elements are laid out
 * once and copied into later events. */
#define VORN_EVENT_FIXED_NAMES 128

/* Sends one event in the current trace; nothing when the context is invalid
 * or not sampled. `layer` may be NULL; `pairs` ends with a VORN_KV_END pair
 * and may be NULL. */
void php_vorn_trace_event(const char *layer, const char *label, const vorn_kv_t *pairs, int flags);
int php_vorn_event_add_info(vorn_event_t *evt, int type, const char *key, const void *value, size_t len);
int php_vorn_event_add_kv(vorn_event_t *evt, const vorn_kv_t *pair);
void php_vorn_event_add_memory(vorn_event_t *evt);
/* "Backtrace" as text or as a BSON document, when "corvatide.enable_backtrace"
 * is on or `force` is set; "Args" when "corvatide.enable_function_args" is on. */
void php_vorn_event_add_bt(vorn_event_t *evt, bool force);
void php_vorn_event_add_bson_bt(vorn_event_t *evt, bool force);
void php_vorn_event_add_args(vorn_event_t *evt);
/* Adds the edge (unless VORN_EVENT_NO_EDGE) and "SN", then sends on the
 * trace channel, advancing `md` to the event. */
int php_vorn_reporter_send(vorn_metadata_t *md, vorn_event_t *evt, int flags);

/* Task id, "-" and the sampled digit of the current context (43 bytes with
 * the NUL); shorter buffers get what fits of that, up to 40 nothing. */
void php_vorn_get_log_trace_id(char *buffer, size_t size);
/* `message` with " [cv.traceId=...]" appended as a request-heap text, or
 * NULL when "corvatide.log_trace_id" asks for none. */
char *php_vorn_log_append_trace_id(const char *message);

#ifdef __cplusplus
}
#endif

#endif /* PHP_CORVATIDE_TRACE_EVENT_H */
