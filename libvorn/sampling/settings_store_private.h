// Between the settings store and the sampling units that use its buckets:
// a record's token buckets live in the store's shared area when the store is
// shared, so that they count for every process of the host.
#ifndef VORN_SETTINGS_STORE_PRIVATE_H
#define VORN_SETTINGS_STORE_PRIVATE_H

#include "vorn/settings.h"

// Applies a refreshed record's capacity and rate (tokens per microsecond)
// to a bucket: one that was never filled, or holds more than the new
// capacity, starts full.
void vorn_bucket_load(vorn_bucket_t *bucket, double capacity, double rate);

// Loads bucket `index` of `record`'s shared buckets, when `record` is a slot
// of a shared store; otherwise nothing.
void _vorn_settings_bucket_load(const vorn_settings_t *record, int index, double capacity, double rate);

// Takes a token from bucket `index` of the record `cfg` uses: its shared
// bucket when the store is shared, else the process's own in `cfg`. 1 when
// a token was taken.
int _vorn_settings_bucket_consume(vorn_settings_cfg_t *cfg, int index);

// Copies a record under the store's lock: another process may be writing
// it, and a refresh must not mix its old and new values.
void _vorn_settings_copy_record(const vorn_settings_t *record, vorn_settings_t *copy);

// 1 when the store in use is the shared one.
int _vorn_settings_store_is_shared(void);

// Calls `while_held(arg)` holding the store's lock as a writer of record
// slot `slot` (-1: of no record) holds it. For checking what the others do
// when a process dies there.
void _vorn_settings_hold_lock(int slot, void (*while_held)(void *), void *arg);

#endif
