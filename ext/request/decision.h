/* The tracing decision request as the extension asks it, for a request's
 * trace start and for phpinfo() alike. */
#ifndef PHP_CORVATIDE_DECISION_H
#define PHP_CORVATIDE_DECISION_H

#include "vorn/decisions.h"

/* A regular request of `service_name` (may be null) with no custom sample
 * rate, tracing mode or trigger mode; every other field empty. Inline: it
 * runs at every request start. */
static inline void php_vorn_decision_request_defaults(vorn_decision_request_t *request, const char *service_name) {
    *request = {};
    request->version = 2;
    request->service_name = service_name;
    request->custom_sample_rate = -1;
    request->custom_tracing_mode = -1;
    request->custom_trigger_mode = -1;
    request->request_type = VORN_REQUEST_TYPE_REGULAR;
}

#endif /* PHP_CORVATIDE_DECISION_H */
