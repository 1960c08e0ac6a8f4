// The library's process-wide state and its one-time initialisation.
#define VORN_LOG_UNIT "vorn"
#include "lifecycle/init_once_private.h"
#include "lifecycle/reporter_registry_private.h"
#include "vorn/bson.h"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/metadata.h"
#include "vorn/reporter.h"

#include <pthread.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {

char vorn_hostname[256];

}  // extern "C"

namespace {

pthread_once_t key_is_init = PTHREAD_ONCE_INIT;
// Set once the one-time initialisation has finished.
std::atomic<bool> init_once_done{false};

void log_bson_error(const char *message) {
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_LOW, "BSON error: %s", message);
}

void fill_hostname() {
    std::memset(vorn_hostname, 0, sizeof(vorn_hostname));
    // A name that does not fit is cut; the last byte stays NUL.
    gethostname(vorn_hostname, sizeof(vorn_hostname) - 1);
    vorn_hostname[sizeof(vorn_hostname) - 1] = '\0';
    if (vorn_hostname[0] == '\0') {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING, "Failed to get hostname, using '?'");
        std::strcpy(vorn_hostname, "?");
    }
}

void vorn_init_once() {
    vorn_context_init_key();
    vorn_debug_log_init();
    vorn_set_bson_err_handler(log_bson_error);
    fill_hostname();
    vorn_reporter_record_clear();
    // Exit handlers run last-registered first: OpenSSL registers its clean-up
    // when it is first initialised, so initialising it here, before ours,
    // lets the reporter flush over TLS before OpenSSL is torn down (a
    // program that returns from main would otherwise lose its queued events).
    OPENSSL_init_ssl(0, nullptr);
    if (std::atexit(vorn_shutdown) != 0)
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_WARNING, "Failed to register vorn_shutdown exit handler");
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_LOW, "Initialized VORN version %s", VORN_VERSION_STRING);
    init_once_done.store(true);
}

}  // namespace

void vorn_init_once_run(void) {
    pthread_once(&key_is_init, vorn_init_once);
}

extern "C" {

void vorn_ensure_init(void) {
    if (!init_once_done.load()) vorn_init(nullptr);
}

}  // extern "C"
