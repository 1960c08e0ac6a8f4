// How phpinfo() and `php --ri` show the INI entries that hold secrets: the
// service key's token gives access to the account, and a phpinfo() page is
// often reachable by far more people than the logs.
#include <cstring>
#include <string>

#include "SAPI.h"
#include "ext/standard/info.h"
#include "ini_entries.h"
#include "vorn/ssl_reporter.h"

namespace {

// The log's masking (vorn_service_key_masked); a key too short for it to
// hide anything keeps only its service name.
std::string masked_service_key(const char *key) {
    if (std::strlen(key) <= 20) {
        const char *colon = std::strrchr(key, ':');
        return std::string("...") + (colon ? colon : "");
    }
    char masked[1024];
    vorn_service_key_masked(key, masked, sizeof(masked));
    return masked;
}

}  // namespace

ZEND_INI_DISP(php_vorn_ini_display_secret) {
    zend_string *value =
        type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified ? ini_entry->orig_value : ini_entry->value;
    bool html = !sapi_module.phpinfo_as_text;
    if (!value || !ZSTR_LEN(value)) {
        PHPWRITE(html ? "<i>no value</i>" : "no value", html ? 15 : 8);
        return;
    }
    std::string shown = masked_service_key(ZSTR_VAL(value));
    if (html) {
        zend_string *escaped = php_info_html_esc(shown.c_str());
        PHPWRITE(ZSTR_VAL(escaped), ZSTR_LEN(escaped));
        zend_string_release(escaped);
    } else {
        PHPWRITE(shown.data(), shown.size());
    }
}
