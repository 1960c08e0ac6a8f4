// Module start-up and shut-down of the agent itself, behind the CLI gate and
// the tracing-mode check.
#define VORN_LOG_UNIT "vorn"

#include "module/startup.h"

#include <climits>
#include <cstring>

#include "module/init_options.h"
#include "module/startup_status.h"
#include "php_corvatide.h"
#include "request/filtering.h"
#include "vorn/debug.h"
#include "vorn/decisions.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"

namespace {

constexpr size_t kServiceKeyBufferSize = 328;
constexpr unsigned int kCliReadyWaitMs = 2000;

void php_vorn_wait_for_reporter(void) {
    zend_long wait = 0;
    const char *text = VORN_INI_STRING("corvatide.max_ready_wait_time");
    if (!php_vorn_parse_number(text, 0, INT_MAX, &wait)) {
        VORN_PHP_WARNING(VORN_SOURCE_MODULE,
                         "corvatide.max_ready_wait_time ini setting '%.64s' is not a number from 0 to %d - using 0",
                         text, INT_MAX);
    }
    if (wait > 0) {
        vorn_is_ready(static_cast<unsigned int>(wait));
    } else if (wait == 0 && php_vorn_sapi_is_cli()) {
        vorn_is_ready(kCliReadyWaitMs);
    }
}

void php_vorn_apply_trigger_tracing(void) {
    const char *trigger = VORN_INI_STRING("corvatide.trigger_tracing");
    if (!trigger[0]) return;
    if (std::strcmp(trigger, "enabled") == 0) {
        vorn_settings_trigger_set(1);
    } else if (std::strcmp(trigger, "disabled") == 0) {
        vorn_settings_trigger_set(0);
    } else {
        VORN_PHP_WARNING(VORN_SOURCE_MODULE, "corvatide.trigger_tracing ini setting must be 'enabled' or 'disabled'");
    }
}

}  // namespace

php_vorn_start_result php_vorn_library_start(void) {
    if (php_vorn_cli_gate()) return VORN_START_STOP;
    if (php_vorn_config_valid() != 0) return VORN_START_STOP;

    char service_key[kServiceKeyBufferSize];
    vorn_init_options_t options;
    vorn_set_init_options(service_key, sizeof(service_key), &options);
    int rc = vorn_init(&options);
    php_vorn_log_init_options(&options);
    if (rc == VORN_INIT_OK) {
        php_vorn_wait_for_reporter();
        php_vorn_send_init_event();
    } else {
        // Without a reporter nothing could become ready or carry the status
        // event; requests still run their hooks and stay untraced.
        VORN_LOG(VORN_MODULE_PHP, VORN_DEBUG_ERROR, "Library initialisation failed (%d): requests are not traced", rc);
    }

    php_vorn_apply_trigger_tracing();
    return VORN_START_NEXT;
}

void php_vorn_library_end(void) {
    if (php_vorn_cli_gate() || php_vorn_config_valid() != 0) return;
    php_vorn_release_service_names();
}
