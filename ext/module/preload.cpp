// Telling opcache's preload pseudo-request apart from real requests.
#include "module/preload.h"

#include "SAPI.h"
#include "php.h"

namespace {

// Set between the start and the end of a preload pseudo-request.
bool in_preload = false;

bool preload_configured(void) {
    const char *script =
        zend_ini_string_ex(const_cast<char *>("opcache.preload"), sizeof("opcache.preload") - 1, 0, nullptr);
    return script && script[0];
}

}  // namespace

bool php_vorn_preload_request_start(void) {
    // opcache runs the pseudo-request with the SAPI's hooks swapped for its
    // own: no server variables are registered, which no SAPI serving real
    // requests does. (The engine marks preloading in its compiler options
    // only once the script compiles, after the request has started.)
    // The SAPI's hook first: the setting is a look-up by name.
    in_preload = sapi_module.register_server_variables == nullptr && preload_configured();
    return in_preload;
}

bool php_vorn_preload_request_end(void) {
    bool was = in_preload;
    in_preload = false;
    return was;
}
