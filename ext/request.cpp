/*
 * Trace hooks that record nothing: a start applies the INI tracing mode and sample rate to the
 * library and reports -1 as sample rate and source, an end clears VORN_G(tracing), and spans are
 * dropped.
 */
#include "request.h"
#include "filtering.h"
#include "php_corvatide.h"

int php_vorn_start_trace(const char *, const char *, int *sample_rate, int *sample_source, const vorn_kv_t *, int,
                         int) {
    setup_vorn_configuration();
    *sample_rate = -1;
    *sample_source = -1;
    return 0;
}

void php_vorn_end_trace(const vorn_kv_t *, int, int) {
    VORN_G(tracing) = 0;
}

void php_vorn_record_span(long, long) {}
