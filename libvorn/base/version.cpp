// Reports the library's version as a string and as numbers, checks a caller's required version
// against that string, and keeps one process-wide statistics record that callers read through a
// pointer while the library updates it through small increment, decrement and set helpers.
#define VORN_LOG_UNIT "vorn"
#include "vorn/version.h"

#include <cstdio>

// Positional initialiser: the first member starts at 1 and the others at 0, so reordering the
// struct's members changes which one starts at 1.
vorn_internal_stats_t vorn_internal_stats = {1, 0, 0, 0, 0, 0};

const char *vorn_config_get_version_string(void) {
    return VORN_VERSION_STRING;
}

int vorn_config_get_version(void) {
    return 7;
}

int vorn_config_get_revision(void) {
    return 0;
}

int vorn_config_check_version(int major, int minor) {
    int lib_major = 0, lib_minor = 0, lib_patch = 0;
    // Parses major.minor.patch from the string; with a library string of 7.3.1, (7,2) and (6,9)
    // give 1, (7,4) and (8,0) give 0.
    if (std::sscanf(vorn_config_get_version_string(), "%d.%d.%d", &lib_major, &lib_minor, &lib_patch) < 2) return 0;
    if (lib_major != major) return lib_major > major ? 1 : 0;
    return lib_minor >= minor ? 1 : 0;
}

vorn_internal_stats_t *vorn_get_internal_stats(void) {
    return &vorn_internal_stats;
}

void vorn_internal_stats_reporters_initialized_inc(void) {
    vorn_internal_stats.reporters_initialized++;
}
void vorn_internal_stats_reporters_initialized_dec(void) {
    vorn_internal_stats.reporters_initialized--;
}
void vorn_internal_stats_set_event_queue_free(int free_slots) {
    vorn_internal_stats.event_queue_free = free_slots;
}
void vorn_internal_stats_collector_response_ok(void) {
    vorn_internal_stats.collector_response_ok++;
}
void vorn_internal_stats_collector_response_try_later(void) {
    vorn_internal_stats.collector_response_try_later++;
}
void vorn_internal_stats_collector_response_limit_exceeded(void) {
    vorn_internal_stats.collector_response_limit_exceeded++;
}
