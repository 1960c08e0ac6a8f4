// The request span: its transaction name and duration go to the reporter's
// metrics, and the name to the exit event. Request thread only.
#include <cstring>

#include "SAPI.h"

#include "php_corvatide.h"
#include "request/request.h"
#include "request/server_cache.h"
#include "vorn/reporter.h"
#include "vorn/span.h"

namespace {

// Whether deriving the name could warn: only when the server variable it is
// taken from is missing, or the script's name ends in a slash. Most
// requests that get here derive no name: their values are only glanced at.
bool name_could_warn(void) {
    if (VORN_G(custom_transaction_name)[0] || VORN_G(transaction_name)[0]) return false;
    const char *script = php_vorn_server_value_glance(VORN_SERVER_SCRIPT_NAME);
    if (!script || !php_vorn_server_value_glance(VORN_SERVER_REQUEST_URI)) return true;
    const char *slash = std::strrchr(script, '/');
    return (slash ? slash[1] : script[0]) == '\0';
}

}  // namespace

void php_vorn_record_span(long start, long stop) {
    // The name serves the reporter's metrics and the exit event: a request
    // with no exit event needs it only when its span is recorded, which a
    // reporter that keeps no spans (file, UDP, null) never does. Nor does it
    // then count against the reporter's limit of transaction names; only the
    // warnings of a missing name are left to give.
    const bool needs_name = VORN_G(tracing) || (VORN_G(do_metrics) && vorn_reporter_keeps_spans());
    if (!needs_name && !name_could_warn()) return;
    bool has_domain = php_vorn_has_domain();

    vorn_span_params_t params = {};
    params.version = 2;
    params.service = VORN_G(request_service_name);
    params.duration = stop - start;
    params.record_metrics = VORN_G(do_metrics);

    if (VORN_G(custom_transaction_name)[0]) {
        params.transaction = VORN_G(custom_transaction_name);
    } else if (VORN_G(transaction_name)[0]) {
        params.transaction = VORN_G(transaction_name);
    } else if (!has_domain) {
        const char *script = php_vorn_server_value(VORN_SERVER_SCRIPT_NAME);
        if (script) {
            const char *slash = std::strrchr(script, '/');
            params.transaction = slash ? slash + 1 : script;
        } else {
            VORN_PHP_WARNING(VORN_SOURCE_API, "Corvatide extension couldn't find SCRIPT_NAME");
        }
    } else {
        params.url = php_vorn_server_value(VORN_SERVER_REQUEST_URI);
        if (!params.url) VORN_PHP_WARNING(VORN_SOURCE_API, "Corvatide extension couldn't find REQUEST_URI");
    }
    if ((!params.transaction || !params.transaction[0]) && !params.url) {
        VORN_PHP_WARNING(VORN_SOURCE_API, "Corvatide extension detected empty transaction name");
    }

    if (!needs_name) return;

    char domain[VORN_DOMAIN_SIZE];
    char name[VORN_TRANSACTION_NAME_MAX + 1];
    int n;
    if (!has_domain) {
        n = vorn_span(name, sizeof(name), &params);
    } else {
        // The domain with its port is only worked out when the name shows it.
        if (VORN_INI_ON("corvatide.transaction_prepend_domain") && vorn_php_get_domain(domain) == 0)
            params.domain = domain;
        // Only the span sent to the metrics carries the method and status.
        if (params.record_metrics) {
            params.status = SG(sapi_headers).http_response_code;
            const char *method = php_vorn_server_value(VORN_SERVER_REQUEST_METHOD);
            params.method = method ? method : "";
            params.has_error = params.status >= 500 && params.status <= 599;
        }
        n = vorn_http_span(name, sizeof(name), &params);
    }
    if (n > 0) std::memcpy(VORN_G(transaction_name), name, std::strlen(name) + 1);
}
