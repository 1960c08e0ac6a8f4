/* Request tracing: the trace of one PHP request, started and ended by the
 * request hooks and by the userland API. */
#ifndef PHP_CORVATIDE_REQUEST_H
#define PHP_CORVATIDE_REQUEST_H

#include <cstddef>

/* One key/value pair handed to an event; arrays end with type 0. */
typedef struct vorn_kv {
    int type;
    const char *key;
    const void *value;
    size_t len;
} vorn_kv_t;

int php_vorn_start_trace(const char *layer, const char *xtrace, int *sample_rate, int *sample_source,
                         const vorn_kv_t *pairs, int pair_count, int flags);
void php_vorn_end_trace(const vorn_kv_t *pairs, int pair_count, int flags);
void php_vorn_record_span(long start, long stop);

#endif /* PHP_CORVATIDE_REQUEST_H */
