// Module start-up and shut-down of the agent itself, behind the CLI gate and
// the tracing-mode check.
#define VORN_LOG_UNIT "vorn"

#include "module/startup.h"

#include <signal.h>
#include <ucontext.h>

#include <climits>
#include <cstring>

#include "SAPI.h"
#include "module/init_options.h"
#include "module/startup_status.h"
#include "php_corvatide.h"
#include "request/filtering.h"
#include "vorn/debug.h"
#include "vorn/decisions.h"
#include "vorn/options.h"
#include "vorn/reporter.h"
#include "vorn/settings.h"
#include "zend_signal.h"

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
    php_vorn_library_started = true;
    php_vorn_sapi_is_fpm = sapi_module.name && std::strcmp(sapi_module.name, "fpm-fcgi") == 0;

    // Made here, in php-fpm's master, before it forks its workers: each new
    // worker starts with the settings the master fetched instead of waiting
    // for its own reporter, and the token buckets count for the whole host.
    if (php_vorn_sapi_is_fpm) vorn_settings_init_shared();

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

// php-fpm's graceful stop sends its workers SIGQUIT (finish the request,
// then leave) and, unless process_control_timeout says otherwise, SIGTERM
// right after it and SIGKILL a second later. SIGTERM's default action would
// end the worker before module end flushes what its reporter holds. So a
// worker's SIGQUIT first blocks SIGTERM for the rest of the process's life,
// then runs php-fpm's own handler: the worker leaves as asked, within
// php-fpm's second. The reporter's threads block every signal, so both
// signals reach the worker's own thread. With the engine's signal handling
// the engine's handler calls the one in its table, which it refills from
// the originals at each request start: the entry is replaced there, per
// request, and php-fpm's original is kept here.
namespace {

void *fpm_quit_handler = nullptr;
int fpm_quit_flags = 0;

void on_graceful_quit(int signo, siginfo_t *info, void *context) {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Called by the engine outside a signal handler when it deferred the
    // signal; inside one, the mask restored on return is the context's.
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    if (context) sigaddset(&static_cast<ucontext_t *>(context)->uc_sigmask, SIGTERM);
    if (!fpm_quit_handler || fpm_quit_handler == reinterpret_cast<void *>(SIG_IGN)) return;
    if (fpm_quit_flags & SA_SIGINFO)
        reinterpret_cast<void (*)(int, siginfo_t *, void *)>(fpm_quit_handler)(signo, info, context);
    else
        reinterpret_cast<void (*)(int)>(fpm_quit_handler)(signo);
}

}  // namespace

bool php_vorn_sapi_is_fpm = false;
bool php_vorn_library_started = false;

void php_vorn_graceful_stop_request_start(void) {
#ifdef ZEND_SIGNALS
    zend_signal_entry_t &entry = SIGG(handlers)[SIGQUIT - 1];
    if (entry.handler == reinterpret_cast<void *>(on_graceful_quit)) return;
    if (!fpm_quit_handler) {
        fpm_quit_handler = entry.handler;
        fpm_quit_flags = entry.flags;
    }
    if (!fpm_quit_handler) return;  // the default action: not php-fpm's worker set-up
    entry.handler = reinterpret_cast<void *>(on_graceful_quit);
    entry.flags |= SA_SIGINFO;
#else
    // Without the engine's signal handling: once per process.
    if (fpm_quit_handler) return;
    struct sigaction current;
    if (sigaction(SIGQUIT, nullptr, &current) != 0) return;
    fpm_quit_flags = current.sa_flags;
    fpm_quit_handler = current.sa_flags & SA_SIGINFO ? reinterpret_cast<void *>(current.sa_sigaction)
                                                     : reinterpret_cast<void *>(current.sa_handler);
    if (!fpm_quit_handler) return;
    current.sa_flags |= SA_SIGINFO;
    current.sa_sigaction = on_graceful_quit;
    sigaction(SIGQUIT, &current, nullptr);
#endif
}

// Module end is the last point where the process still has everything a
// flush needs: the engine unloads the extension, and with it the library's
// own exit handler, before the process exits. So the reporter is flushed and
// stopped here rather than at exit.
void php_vorn_library_end(void) {
    if (php_vorn_cli_gate() || php_vorn_config_valid() != 0) return;
    php_vorn_library_started = false;
    php_vorn_release_service_names();
    vorn_shutdown();
}
