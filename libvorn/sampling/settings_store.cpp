// The settings store: fixed slots of settings records and per-service counter
// entries in one block, private to the process unless an outside (shared)
// block is attached. Lookups run on every request: linear scans, no allocation.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/assert_private.h"
#include "sampling/rw_lock_private.h"
#include "vorn/settings.h"

namespace {

const char kMagic[4] = {'n', 'r', 'o', 'v'};

// Guards the record slots, the counter entries' claiming and clearing, and
// which block is the store. Counter values themselves change atomically
// outside it.
pthread_rwlock_t settings_mutex = PTHREAD_RWLOCK_INITIALIZER;

// The store, or none. Guarded by settings_mutex.
vorn_settings_store_t *vorn_shm_base = nullptr;

// The block vorn_settings_init_local allocated. Never freed: callers keep
// pointers into the store for the life of the process.
vorn_settings_store_t *local_block = nullptr;

const size_t kMaxNameChars = VORN_SETTINGS_NAME_SIZE - 1;

// Whatever the input length, the field ends up NUL-terminated and the rest
// zeroed (the block may be shared, so leave nothing stale behind).
void copy_name(char (&field)[VORN_SETTINGS_NAME_SIZE], const char *src) {
    std::memset(field, 0, sizeof(field));
    if (src) std::memcpy(field, src, strnlen(src, kMaxNameChars));
}

// Names are stored cut at 255 characters, so a longer name must match its
// stored form; otherwise every lookup of it would miss and claim a new slot.
bool name_matches(const char *stored, const char *name) {
    return std::strncmp(stored, name, kMaxNameChars) == 0;
}

bool record_is_valid(const vorn_settings_t &record) {
    return std::memcmp(record.magic, kMagic, sizeof(kMagic)) == 0 && !(record.flags & VORN_SETTINGS_FLAG_INVALID);
}

int records_in_use(const vorn_settings_store_t *store) {
    return std::min<int>(store->count, VORN_SETTINGS_MAX_RECORDS);
}

// settings_mutex held. A missing layer matches any.
vorn_settings_t *find_record(vorn_settings_store_t *store, int type, const char *layer) {
    int count = records_in_use(store);
    for (int i = 0; i < count; i++) {
        vorn_settings_t &record = store->records[i];
        if (record_is_valid(record) && record.type == type && (!layer || name_matches(record.layer, layer)))
            return &record;
    }
    return nullptr;
}

// settings_mutex held. The slot deleted longest ago; one without a deletion
// time gives way to any deleted slot after it.
vorn_settings_t *oldest_deleted_record(vorn_settings_store_t *store) {
    vorn_settings_t *candidate = nullptr;
    for (vorn_settings_t &record : store->records) {
        if (!(record.flags & VORN_SETTINGS_FLAG_INVALID)) continue;
        if (!candidate || candidate->timestamp == 0 || record.timestamp < candidate->timestamp) candidate = &record;
    }
    return candidate;
}

void write_buckets(vorn_settings_t *record, const double *capacities, const double *rates) {
    for (int i = 0; i < VORN_SETTINGS_BUCKETS; i++) {
        record->bucket_capacity[i] = capacities ? capacities[i] : 0.0;
        record->bucket_rate[i] = rates ? rates[i] : 0.0;
    }
}

// settings_mutex held.
vorn_layer_entry_t *find_layer_entry(vorn_settings_store_t *store, const char *layer) {
    for (vorn_layer_entry_t &entry : store->layers) {
        if (entry.in_use && name_matches(entry.layer, layer)) return &entry;
    }
    return nullptr;
}

// settings_mutex held for writing. The default service's entry stays.
void clear_layer_entry(vorn_layer_entry_t *entry) {
    if (entry->layer[0] == '\0') return;
    std::memset(entry, 0, sizeof(*entry));
}

}  // namespace

extern "C" {

int vorn_settings_init_local(void) {
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (!lock.held()) return -1;
    if (vorn_shm_base) return 0;
    if (local_block) {
        // Detached earlier: start afresh in the block we already own.
        std::memset(local_block, 0, sizeof(*local_block));
    } else {
        local_block = static_cast<vorn_settings_store_t *>(std::calloc(1, sizeof(vorn_settings_store_t)));
        if (!local_block) {
            int err = errno;
            VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_ERROR,
                          "Failed to allocate %u bytes for settings - err#%d %s",
                          static_cast<unsigned>(VORN_SETTINGS_STORE_SIZE), err, std::strerror(err));
            return -1;
        }
    }
    std::memcpy(local_block->magic, kMagic, sizeof(kMagic));
    local_block->version = VORN_SETTINGS_STORE_VERSION;
    local_block->reserved = 0;
    local_block->count = 0;
    vorn_shm_base = local_block;
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW, "Using local non-shared settings memory buffer");
    return 0;
}

void _vorn_settings_set_shmaddr(void *block) {
    VORN_ASSERT(reinterpret_cast<uintptr_t>(block) % alignof(vorn_settings_store_t) == 0);
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (lock.held()) vorn_shm_base = static_cast<vorn_settings_store_t *>(block);
}

int vorn_settings_get_version(void) {
    return VORN_SETTINGS_STORE_VERSION;
}

vorn_settings_t *vorn_settings_get(int type, const char *layer, const void * /*unused*/) {
    SettingsLock lock(&settings_mutex, SettingsLock::kRead);
    if (!lock.held() || !vorn_shm_base) return nullptr;
    return find_record(vorn_shm_base, type, layer);
}

vorn_settings_t *vorn_settings_get_layer_sample_rate(const char *layer) {
    if (layer) {
        vorn_settings_t *record = vorn_settings_get(VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE, layer, nullptr);
        if (record) return record;
    }
    return vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr);
}

// Existence check, slot choice and write happen under one write lock so that
// two concurrent additions can neither both add nor share a slot.
int vorn_settings_add(const char *layer, int type, uint32_t value, uint16_t flags, uint32_t timestamp, uint32_t ttl,
                      const double capacities[VORN_SETTINGS_BUCKETS], const double rates[VORN_SETTINGS_BUCKETS],
                      const char *signature_key, int update_default_timestamp) {
    if (!layer) layer = "";
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (!lock.held()) return -1;
    vorn_settings_store_t *store = vorn_shm_base;
    if (!store) return -1;
    if (find_record(store, type, layer)) return -2;

    int count = records_in_use(store);
    bool new_slot = count < VORN_SETTINGS_MAX_RECORDS;
    vorn_settings_t *record = new_slot ? &store->records[count] : oldest_deleted_record(store);
    if (!record) return -2;

    std::memset(record, 0, sizeof(*record));
    copy_name(record->layer, layer);
    std::memcpy(record->magic, kMagic, sizeof(kMagic));
    record->value = value;
    record->type = static_cast<uint16_t>(type);
    record->flags = flags;
    record->timestamp = timestamp;
    record->ttl = ttl;
    write_buckets(record, capacities, rates);
    copy_name(record->signature_key, signature_key);
    if (new_slot) store->count = static_cast<uint8_t>(count + 1);

    // A changed default timestamp is what tells the tracing decision to refresh.
    if (type != VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE && update_default_timestamp) {
        vorn_settings_t *default_record = find_record(store, VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "");
        if (default_record) default_record->timestamp = timestamp;
    }
    return 0;
}

int vorn_settings_update(const char *layer, int type, uint32_t value, uint16_t flags, uint32_t timestamp, uint32_t ttl,
                         const double capacities[VORN_SETTINGS_BUCKETS], const double rates[VORN_SETTINGS_BUCKETS],
                         const char *signature_key) {
    if (!layer) layer = "";
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (!lock.held()) return -1;
    vorn_settings_t *record = vorn_shm_base ? find_record(vorn_shm_base, type, layer) : nullptr;
    if (!record) return -2;
    record->timestamp = timestamp;
    record->value = value;
    record->flags = flags;
    record->ttl = ttl;
    write_buckets(record, capacities, rates);
    if (signature_key) copy_name(record->signature_key, signature_key);
    return 0;
}

int vorn_settings_delete(int type, const char *layer) {
    if (!layer) layer = "";
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (!lock.held()) return -1;
    vorn_settings_store_t *store = vorn_shm_base;
    vorn_settings_t *record = store ? find_record(store, type, layer) : nullptr;
    if (!record) return -2;
    // The slot stays counted; its deletion time ranks it for reuse.
    record->type = 0;
    record->flags = VORN_SETTINGS_FLAG_INVALID;
    record->timestamp = static_cast<uint32_t>(std::time(nullptr));
    write_buckets(record, nullptr, nullptr);

    vorn_layer_entry_t *entry = find_layer_entry(store, layer);
    if (entry) clear_layer_entry(entry);
    return 0;
}

int vorn_settings_get_value(const vorn_settings_t *record, uint32_t *value_out, uint16_t *flags_out,
                            uint32_t *timestamp_out) {
    if (!record) return -2;
    if (std::memcmp(record->magic, kMagic, sizeof(kMagic)) != 0) {
        uint32_t magic;
        std::memcpy(&magic, record->magic, sizeof(magic));
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_MEDIUM, "vorn_settings_get_value: Invalid magic 0x%X => -2",
                 static_cast<unsigned>(magic));
        return -2;
    }
    if (record->flags & VORN_SETTINGS_FLAG_INVALID) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_MEDIUM, "vorn_settings_get_value: Flagged invalid => -1");
        return -1;
    }
    if (record->value > VORN_SETTINGS_MAX_VALUE) {
        VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_MEDIUM, "vorn_settings_get_value: Invalid value %u => -2",
                 static_cast<unsigned>(record->value));
        return -2;
    }
    if (value_out) *value_out = record->value;
    if (flags_out) *flags_out = record->flags;
    if (timestamp_out) *timestamp_out = record->timestamp;
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_HIGH, "vorn_settings_get_value: flags=%X value=%u => 0",
             static_cast<unsigned>(record->flags), static_cast<unsigned>(record->value));
    return 0;
}

vorn_settings_t *vorn_settings_inspect(char *magic_out, uint16_t *version_out, uint8_t *reserved_out,
                                       uint8_t *count_out) {
    SettingsLock lock(&settings_mutex, SettingsLock::kRead);
    vorn_settings_store_t *store = lock.held() ? vorn_shm_base : nullptr;
    if (!store) return nullptr;
    if (magic_out) std::memcpy(magic_out, store->magic, sizeof(store->magic));
    if (version_out) *version_out = store->version;
    if (reserved_out) *reserved_out = store->reserved;
    if (count_out) *count_out = static_cast<uint8_t>(records_in_use(store));
    return store->records;
}

int vorn_settings_wr_init(void) {
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (!lock.held()) return -1;
    if (vorn_shm_base) std::memset(vorn_shm_base->layers, 0, sizeof(vorn_shm_base->layers));
    return 0;
}

// Found under the read lock on every request; only a first sighting of a
// service takes the write lock to claim an entry.
vorn_layer_entry_t *vorn_settings_entry_layer_get(const char *layer) {
    if (!layer) layer = "";
    {
        SettingsLock lock(&settings_mutex, SettingsLock::kRead);
        if (!lock.held() || !vorn_shm_base) return nullptr;
        vorn_layer_entry_t *entry = find_layer_entry(vorn_shm_base, layer);
        if (entry) return entry;
    }
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    vorn_settings_store_t *store = lock.held() ? vorn_shm_base : nullptr;
    if (!store) return nullptr;
    vorn_layer_entry_t *entry = find_layer_entry(store, layer);
    if (entry) return entry;
    for (vorn_layer_entry_t &free_entry : store->layers) {
        if (free_entry.in_use) continue;
        std::memset(&free_entry, 0, sizeof(free_entry));
        copy_name(free_entry.layer, layer);
        free_entry.in_use = 1;
        return &free_entry;
    }
    VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_ERROR,
                  "Failed to allocate a bucket - rate limiting inoperative for service %s\n", layer);
    return nullptr;
}

void _vorn_settings_entry_layer_destroy(vorn_layer_entry_t *entry) {
    VORN_ASSERT(entry);
    SettingsLock lock(&settings_mutex, SettingsLock::kWrite);
    if (lock.held()) clear_layer_entry(entry);
}

// Under the read lock so that an update is never seen half-written.
size_t _vorn_settings_copy_signature_key(const vorn_settings_t *record, char (*key)[VORN_SETTINGS_NAME_SIZE]) {
    VORN_ASSERT(record);
    VORN_ASSERT(key);
    SettingsLock lock(&settings_mutex, SettingsLock::kRead);
    if (!lock.held()) {
        (*key)[0] = '\0';
        return 0;
    }
    std::memcpy(*key, record->signature_key, sizeof *key);
    return strnlen(*key, sizeof *key);
}

}  // extern "C"
