/* The userland API's arguments as info pairs: the info, backtrace and edge
 * arguments of the corvatide_* functions converted into a pair array for
 * php_vorn_trace_event() and the trace start and end.
 *
 * Request thread only. Everything lives on the request heap: a plain record
 * (no destructor), since converting a value may run a script's __toString()
 * and that may end in a fatal error's long jump. */
#ifndef PHP_CORVATIDE_API_INFO_PAIRS_H
#define PHP_CORVATIDE_API_INFO_PAIRS_H

#include "php.h"
#include "request/trace_event.h"

struct php_vorn_info_pairs {
    vorn_kv_t *pairs; /* terminated by a VORN_KV_END pair */
    int count;        /* pairs before the terminator */
    int capacity;     /* pairs that fit before the terminator */
    zval owned;       /* array of the texts the pairs point to */
};

/* Converts `info` (null, an array or an object's properties), `backtrace`
 * (null, a boolean, or an array or object of frames) and `edge` (null, an
 * X-Trace text, or an array or object of them); any may be null for absent.
 * `backtrace_flag` keeps its value unless the backtrace is a boolean (its
 * truth) or frames (0). Room is left for `extra` pairs the caller appends
 * with php_vorn_info_pairs_add(). False after a warning naming `function`
 * (nothing to release then), or when a conversion threw. */
bool php_vorn_info_pairs_parse(php_vorn_info_pairs *out, const char *function, zval *info, zval *backtrace, zval *edge,
                               int *backtrace_flag, int extra);
/* Appends a pair (within the room asked for) and keeps the terminator. */
void php_vorn_info_pairs_add(php_vorn_info_pairs *pairs, int type, const char *key, const void *value, size_t len);
/* Keeps `text` alive as long as the pairs; returns its bytes. */
const char *php_vorn_info_pairs_keep(php_vorn_info_pairs *pairs, zend_string *text);
void php_vorn_info_pairs_release(php_vorn_info_pairs *pairs);

#endif /* PHP_CORVATIDE_API_INFO_PAIRS_H */
