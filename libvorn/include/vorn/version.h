/* Library version and the diagnostic counters. */
#ifndef VORN_VERSION_H
#define VORN_VERSION_H

#include <stdint.h>

#include "vorn/init.h" /* VORN_VERSION_STRING */

#ifdef __cplusplus
extern "C" {
#endif

/* VORN_VERSION_STRING, the string form of the version, comes from vorn/init.h. */
const char *vorn_config_get_version_string(void);
int vorn_config_get_version(void);
int vorn_config_get_revision(void);

/* 1 when the library version is at least major.minor, else 0. */
int vorn_config_check_version(int major, int minor);

/* Updated without locks: diagnostic only. */
typedef struct vorn_internal_stats {
    /* Fields are read and written without locks, so a reader may see a stale count. */
    int32_t version;
    int32_t reporters_initialized;
    /* Set outright by vorn_internal_stats_set_event_queue_free rather than counted, so it holds
       the last free-slot figure reported. */
    int32_t event_queue_free;
    int32_t collector_response_ok;
    int32_t collector_response_try_later;
    int32_t collector_response_limit_exceeded;
} vorn_internal_stats_t;

extern vorn_internal_stats_t vorn_internal_stats;

vorn_internal_stats_t *vorn_get_internal_stats(void);
/* vorn_init_reporter calls this once after each reporter that initialises successfully. */
void vorn_internal_stats_reporters_initialized_inc(void);
void vorn_internal_stats_reporters_initialized_dec(void);
void vorn_internal_stats_set_event_queue_free(int free_slots);
void vorn_internal_stats_collector_response_ok(void);
void vorn_internal_stats_collector_response_try_later(void);
void vorn_internal_stats_collector_response_limit_exceeded(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_VERSION_H */
