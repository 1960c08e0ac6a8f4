// Sets up a reporter that discards whatever it is sent: its send callback reports every byte as
// taken, and its destroy callback frees the zeroed state allocated here.
#define VORN_LOG_UNIT "vorn"
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reporter/local_reporter_private.h"
#include "vorn/init.h"

namespace {

int null_send(void *, int, const char *, size_t length) {
    // Returning the full length makes each send look complete to callers, though nothing is
    // written anywhere.
    return static_cast<int>(length);
}

int null_destroy(void *context) {
    std::free(context);
    return 0;
}

}  // namespace

int vorn_reporter_init_null(vorn_reporter_t *reporter, const vorn_init_options_t *options) {
    if (!reporter) return VORN_LOCAL_NO_RECORD;
    std::memset(reporter, 0, sizeof(*reporter));
    vorn_ensure_init();
    vorn_local_reporter_apply_debug_level(options);
    // On failure the reporter is left zeroed and unregistered.
    auto *state = static_cast<null_reporter_state *>(std::calloc(1, sizeof(null_reporter_state)));
    if (!state) return VORN_LOCAL_NO_MEMORY;

    vorn_local_reporter_fill_slots(reporter, state, null_send, null_destroy);
    _vorn_reporter_register(reporter);

    vorn_local_settings_install(vorn_local_sampling::none, options);
    return 0;
}
