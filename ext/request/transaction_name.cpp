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

// The name the script or its caller gave the request, or null.
const char *given_name(void) {
    if (VORN_G(custom_transaction_name)[0]) return VORN_G(custom_transaction_name);
    if (VORN_G(transaction_name)[0]) return VORN_G(transaction_name);
    return nullptr;
}

// What deriving a name warns of, given in this order.
enum NameWarning : unsigned {
    kNoScriptName = 1u << 0,
    kNoRequestUri = 1u << 1,
    kEmptyName = 1u << 2,
};

// A name taken from the server variables (looked up by `value`): without a
// domain the last segment of the script's path, with one the request's URL.
struct DerivedName {
    const char *transaction;
    const char *url;
    unsigned warnings;
};

template <const char *(*value)(php_vorn_server_key)>
DerivedName derive_name(bool has_domain) {
    if (has_domain) {
        const char *url = value(VORN_SERVER_REQUEST_URI);
        return {nullptr, url, url ? 0u : kNoRequestUri | kEmptyName};
    }
    const char *script = value(VORN_SERVER_SCRIPT_NAME);
    if (!script) return {nullptr, nullptr, kNoScriptName | kEmptyName};
    const char *slash = std::strrchr(script, '/');
    const char *name = slash ? slash + 1 : script;
    return {name, nullptr, name[0] ? 0u : kEmptyName};
}

// Whether deriving the name could warn, with or without a domain (which
// costs more to learn than both looks). Most requests that get here derive
// no name: their values are only glanced at, never copied.
bool name_could_warn(void) {
    if (given_name()) return false;
    return derive_name<php_vorn_server_value_glance>(false).warnings ||
           derive_name<php_vorn_server_value_glance>(true).warnings;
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

    if (const char *given = given_name()) {
        params.transaction = given;
    } else {
        DerivedName derived = derive_name<php_vorn_server_value>(has_domain);
        params.transaction = derived.transaction;
        params.url = derived.url;
        // Given here: the text of a warning names the function giving it.
        if (derived.warnings & kNoScriptName) {
            VORN_PHP_WARNING(VORN_SOURCE_API, "Corvatide extension couldn't find SCRIPT_NAME");
        }
        if (derived.warnings & kNoRequestUri) {
            VORN_PHP_WARNING(VORN_SOURCE_API, "Corvatide extension couldn't find REQUEST_URI");
        }
        if (derived.warnings & kEmptyName) {
            VORN_PHP_WARNING(VORN_SOURCE_API, "Corvatide extension detected empty transaction name");
        }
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
