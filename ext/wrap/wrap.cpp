// The wrapping feature's per-request settings. Request thread only.
#include "wrap/wrap.h"

#include "php_corvatide.h"
#include "wrap/wrap_table.h"

zend_result php_vorn_wrap_request_start(bool starts_trace) {
    if (!starts_trace) return SUCCESS;
    if (VORN_G(redis_batch_open)) VORN_G(redis_batch_open) = 0;
    VORN_G(sanitize_sql) = VORN_INI_LONG("corvatide.enable_sanitize_sql") & 0xff;
    return SUCCESS;
}

namespace {

// Every row names its call and gives both hooks or neither (a wrapper body
// of its own).
constexpr bool wrapped_calls_well_formed(void) {
    for (const php_vorn_wrapped_call &row : kVornWrappedCalls) {
        if (!row.name || !row.name[0] || (row.in == nullptr) != (row.out == nullptr)) return false;
    }
    return true;
}
static_assert(wrapped_calls_well_formed(), "a row of VORN_WRAPPED_CALLS lacks its name or one of its hooks");

}  // namespace
