/* The trigger-trace options header ("X-Trace-Options"): items separated by
 * ";", each a key with an optional "=" and value. Recognised: "trigger-trace"
 * (bare), "ts" (the request's Unix time), "pd-keys" and "custom-*" keys;
 * every other key is reported back to the caller as ignored. */
#ifndef VORN_TRACE_OPTIONS_H
#define VORN_TRACE_OPTIONS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ignored-key list goes back to the client in a response header, and
 * web servers refuse upstream headers beyond a few KB (nginx's FastCGI
 * buffer is one page), so the list keeps the keys that fit in this many
 * bytes, in order, and drops the rest. */
#define VORN_TRACE_OPTIONS_IGNORED_MAX 1024

typedef struct vorn_trace_options {
    int trigger_trace;   /* bare "trigger-trace" was present */
    long timestamp;      /* "ts"; 0 when absent */
    const char *pd_keys; /* points into the parsed text, or NULL */
    size_t pd_keys_len;
    char ignored[VORN_TRACE_OPTIONS_IGNORED_MAX + 1]; /* keys joined by ",", NUL-terminated */
    size_t ignored_len;
    size_t ignored_count; /* keys ignored, including those that did not fit */
} vorn_trace_options_t;

/* Receives each "custom-*" option in order of appearance (a later equal key
 * is meant to replace an earlier one). The texts point into the parsed text
 * and are not NUL-terminated; a bare key has an empty value. */
typedef void (*vorn_trace_options_custom_fn)(void *user, const char *key, size_t key_len, const char *value,
                                             size_t value_len);

/* Parses `len` bytes of `text` (no terminator needed; NUL bytes are plain
 * characters). `custom` may be NULL. */
void vorn_trace_options_parse(const char *text, size_t len, vorn_trace_options_t *out,
                              vorn_trace_options_custom_fn custom, void *user);

#ifdef __cplusplus
}
#endif

#endif /* VORN_TRACE_OPTIONS_H */
