// Checks of the wrapped call table made when it is compiled.
#include "wrap/wrap_table.h"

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
