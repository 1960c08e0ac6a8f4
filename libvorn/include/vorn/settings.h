/* Sampling settings: the settings store (records from the collector or the
 * local reporters, plus per-service counter entries), the process-local
 * sampling configuration and the token buckets that limit sampling.
 *
 * The store is one fixed-layout block so that it can live in memory shared
 * between processes; every offset below is part of that format. */
#ifndef VORN_SETTINGS_H
#define VORN_SETTINGS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

#define VORN_SETTINGS_STORE_SIZE 131072
#define VORN_SETTINGS_STORE_VERSION 1
#define VORN_SETTINGS_MAGIC "nrov" /* four bytes, no terminator in the block */
#define VORN_SETTINGS_MAX_RECORDS 124
#define VORN_SETTINGS_MAX_LAYERS 124 /* counter entries */
#define VORN_SETTINGS_NAME_SIZE 256  /* layer names and keys: at most 255 characters + NUL */
#define VORN_SETTINGS_BUCKETS 3
#define VORN_SETTINGS_MAX_VALUE 1000000 /* sample rates are in millionths */

/* Record types (the collector's setting types). */
#define VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE 2 /* the whole application, empty layer */
#define VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE 3   /* one service */

/* Record flag bits. */
#define VORN_SETTINGS_FLAG_INVALID 1 /* deleted; the slot may be reused */
#define VORN_SETTINGS_FLAG_OVERRIDE 2
#define VORN_SETTINGS_FLAG_SAMPLE_START 4
#define VORN_SETTINGS_FLAG_SAMPLE_THROUGH 8
#define VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS 16
#define VORN_SETTINGS_FLAG_TRIGGER_TRACE 32

/* Which bucket limits what. */
#define VORN_BUCKET_SAMPLE 0           /* ordinary sampling of new traces */
#define VORN_BUCKET_TRIGGER_SIGNED 1   /* trigger-trace requests with a verified signature */
#define VORN_BUCKET_TRIGGER_UNSIGNED 2 /* other trigger-trace requests */

/* Tracing and trigger modes of the local configuration. */
#define VORN_TRACING_MODE_UNSET (-1)
#define VORN_TRACING_MODE_DISABLED 0
#define VORN_TRACING_MODE_ENABLED 1

/* One settings record (584 bytes). */
typedef struct vorn_settings {
    char magic[4];      /* VORN_SETTINGS_MAGIC; a slot without it is ignored */
    uint32_t timestamp; /* seconds since the epoch when issued; 0 for local records */
    uint16_t type;      /* VORN_SETTINGS_TYPE_* */
    uint16_t flags;     /* VORN_SETTINGS_FLAG_* */
    uint32_t value;     /* sample rate in millionths */
    uint32_t ttl;       /* lifetime in seconds */
    uint32_t unused;
    char layer[VORN_SETTINGS_NAME_SIZE];           /* service name; empty for the default record */
    double bucket_capacity[VORN_SETTINGS_BUCKETS]; /* tokens */
    double bucket_rate[VORN_SETTINGS_BUCKETS];     /* tokens per second */
    char signature_key[VORN_SETTINGS_NAME_SIZE];   /* trigger-trace key; empty when none */
} vorn_settings_t;

/* Per-service counters (296 bytes). The tracing decision increments the
 * counters with atomic builtins; the counter export reads and resets them. */
typedef struct vorn_layer_entry {
    char layer[VORN_SETTINGS_NAME_SIZE]; /* service name; empty for the default service */
    int32_t request_count;
    int32_t token_bucket_exhaustion_count;
    int32_t trace_count;
    int32_t sample_count;
    int32_t through_trace_count;
    int32_t through_ignored_count;
    int32_t triggered_trace_count;
    int32_t last_sample_rate;
    int32_t last_sample_source;
    uint8_t in_use;
} vorn_layer_entry_t;

/* The whole store block. */
typedef struct vorn_settings_store {
    char magic[4];
    uint16_t version;
    uint8_t reserved;
    uint8_t count; /* record slots in use, 0-124 (deleted ones included) */
    vorn_settings_t records[VORN_SETTINGS_MAX_RECORDS];
    vorn_layer_entry_t layers[VORN_SETTINGS_MAX_LAYERS];
    unsigned char
        unused[VORN_SETTINGS_STORE_SIZE - 8 - VORN_SETTINGS_MAX_RECORDS * 584 - VORN_SETTINGS_MAX_LAYERS * 296];
} vorn_settings_store_t;

#ifdef __cplusplus
static_assert(sizeof(vorn_settings_t) == 584, "settings record size is part of the store format");
static_assert(offsetof(vorn_settings_t, timestamp) == 4, "store format");
static_assert(offsetof(vorn_settings_t, type) == 8, "store format");
static_assert(offsetof(vorn_settings_t, flags) == 10, "store format");
static_assert(offsetof(vorn_settings_t, value) == 12, "store format");
static_assert(offsetof(vorn_settings_t, ttl) == 16, "store format");
static_assert(offsetof(vorn_settings_t, layer) == 24, "store format");
static_assert(offsetof(vorn_settings_t, bucket_capacity) == 280, "store format");
static_assert(offsetof(vorn_settings_t, bucket_rate) == 304, "store format");
static_assert(offsetof(vorn_settings_t, signature_key) == 328, "store format");
static_assert(sizeof(vorn_layer_entry_t) == 296, "counter entry size is part of the store format");
static_assert(offsetof(vorn_layer_entry_t, request_count) == 256, "store format");
static_assert(offsetof(vorn_layer_entry_t, last_sample_source) == 288, "store format");
static_assert(offsetof(vorn_layer_entry_t, in_use) == 292, "store format");
static_assert(offsetof(vorn_settings_store_t, version) == 4, "store format");
static_assert(offsetof(vorn_settings_store_t, reserved) == 6, "store format");
static_assert(offsetof(vorn_settings_store_t, count) == 7, "store format");
static_assert(offsetof(vorn_settings_store_t, records) == 8, "store format");
static_assert(offsetof(vorn_settings_store_t, layers) == 72424, "store format");
static_assert(sizeof(vorn_settings_store_t) == VORN_SETTINGS_STORE_SIZE, "store format");
#endif

/* A token bucket. Refilled lazily from the time of day; a process's own
 * buckets are not locked, a shared store's are used under its lock. */
typedef struct vorn_bucket {
    float available;            /* tokens now; -1.0 until the first refresh fills it */
    double capacity;            /* tokens */
    double rate;                /* tokens per microsecond */
    struct timeval last_update; /* time of the last refill */
} vorn_bucket_t;

/* The process-local sampling configuration (one per process). */
typedef struct vorn_settings_cfg {
    int tracing_mode;          /* VORN_TRACING_MODE_*; -1 unset */
    int sample_rate;           /* millionths; -1 unset */
    int trigger_mode;          /* -1 unset, 0 disabled, 1 enabled */
    vorn_settings_t *settings; /* the record in use (a slot in the store), or none */
    uint32_t value;            /* copied from the record at the last refresh */
    uint16_t flags;
    uint32_t timestamp;
    vorn_bucket_t buckets[VORN_SETTINGS_BUCKETS];
} vorn_settings_cfg_t;

/* Store and records. Results: 0 success, -1 failure, -2 not found or refused. */
int vorn_settings_init_local(void);
/* Makes the store an anonymous shared mapping that processes forked from
 * this one keep sharing (records, counter entries, and the token buckets of
 * each record, which then count for all of them). Records already in a
 * private store are carried over. Without shared memory: logs it and falls
 * back to vorn_settings_init_local(). 0 success, -1 failure. */
int vorn_settings_init_shared(void);
/* Attaches an outside block (aligned for vorn_settings_store_t) as the store,
 * as it is: its header is not rewritten. None detaches the store. */
void _vorn_settings_set_shmaddr(void *block);
int vorn_settings_get_version(void);
/* The first valid record of `type` and `layer` (none: any layer). The pointer
 * stays valid for the life of the process: records are overwritten in place. */
vorn_settings_t *vorn_settings_get(int type, const char *layer, const void *unused);
vorn_settings_t *vorn_settings_get_layer_sample_rate(const char *layer);
int vorn_settings_add(const char *layer, int type, uint32_t value, uint16_t flags, uint32_t timestamp, uint32_t ttl,
                      const double capacities[VORN_SETTINGS_BUCKETS], const double rates[VORN_SETTINGS_BUCKETS],
                      const char *signature_key, int update_default_timestamp);
int vorn_settings_update(const char *layer, int type, uint32_t value, uint16_t flags, uint32_t timestamp, uint32_t ttl,
                         const double capacities[VORN_SETTINGS_BUCKETS], const double rates[VORN_SETTINGS_BUCKETS],
                         const char *signature_key);
int vorn_settings_delete(int type, const char *layer);
int vorn_settings_get_value(const vorn_settings_t *record, uint32_t *value_out, uint16_t *flags_out,
                            uint32_t *timestamp_out);
/* Copies the header (magic: four bytes, not terminated) and returns the first
 * record slot, or none without a store. Every out pointer may be none. */
vorn_settings_t *vorn_settings_inspect(char *magic_out, uint16_t *version_out, uint8_t *reserved_out,
                                       uint8_t *count_out);
int vorn_settings_wr_init(void);

/* Counter entries. */
vorn_layer_entry_t *vorn_settings_entry_layer_get(const char *layer);
void _vorn_settings_entry_layer_destroy(vorn_layer_entry_t *entry);

/* Copies a record's trigger-trace key (all 256 bytes of its field, not
 * necessarily terminated) under the records' read lock and returns its length
 * within the field; 0 when there is none or the lock failed. */
size_t _vorn_settings_copy_signature_key(const vorn_settings_t *record, char (*key)[VORN_SETTINGS_NAME_SIZE]);

/* Process-local configuration. */
vorn_settings_cfg_t *vorn_settings_cfg_get(void);
void vorn_settings_cfg_init(vorn_settings_cfg_t *cfg);
void vorn_settings_rate_set(int rate);
void vorn_settings_mode_set(int mode);
void vorn_settings_trigger_set(int mode);
void vorn_settings_set(int rate, int mode, int trigger);
const char *vorn_tracing_mode_to_string(int mode);
int _vorn_refresh_layer_settings(const char *layer, vorn_settings_cfg_t *cfg);

/* Token buckets. */
int64_t vorn_bucket_timedelta(int64_t seconds0, int64_t micros0, int64_t seconds1, int64_t micros1);
void vorn_bucket_update_available(vorn_bucket_t *bucket);
int vorn_bucket_consume(vorn_bucket_t *bucket);

#ifdef __cplusplus
}
#endif

#endif /* VORN_SETTINGS_H */
