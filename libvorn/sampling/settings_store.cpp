// The settings store: fixed slots of settings records and per-service counter
// entries in one block. The block is private to the process, or lives in an
// anonymous shared mapping that a server's master creates before it forks its
// workers: then every worker starts with the records the master fetched, sees
// the ones any other worker fetches, and the token buckets of each record
// count for the whole host. Lookups run on every request: linear scans, no
// allocation.
#define VORN_LOG_UNIT "settings"
#include "vorn/debug.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/assert_private.h"
#include "sampling/settings_store_private.h"
#include "vorn/settings.h"

namespace {

const char kMagic[4] = {'n', 'r', 'o', 'v'};

// Everything the processes of one server share. Fixed-size records only: no
// pointers (a process that attached the mapping elsewhere would misread
// them), no containers. Zeroed by the kernel when mapped.
struct SharedArea {
    vorn_settings_store_t store;  // first, so that it is page-aligned
    // Guards the record slots and the claiming and clearing of counter
    // entries. Robust and process-shared: a worker killed while holding it
    // hands it to the next taker instead of wedging the host.
    pthread_mutex_t store_lock;
    // The slot a holder of store_lock is writing, or -1: what a holder that
    // died may have left half-written.
    int32_t writing_slot;
    // Guards the buckets below; taken after store_lock when both are held.
    pthread_mutex_t bucket_lock;
    // The token buckets of each record slot, for every process at once.
    vorn_bucket_t buckets[VORN_SETTINGS_MAX_RECORDS][VORN_SETTINGS_BUCKETS];
};

// Which block is the store and which lock guards it. Never freed: a thread
// may still be working through one it loaded just before another was
// attached.
struct StoreRef {
    vorn_settings_store_t *store;
    pthread_mutex_t *lock;
    SharedArea *shared;  // none for a private or outside block
};

// Guards private and outside blocks (one process, its threads).
pthread_mutex_t private_lock = PTHREAD_MUTEX_INITIALIZER;

// The store in use, or none. Swapped only under attach_mutex.
std::atomic<const StoreRef *> current{nullptr};

// Serialises attaching and detaching.
std::mutex attach_mutex;

// The block vorn_settings_init_local allocated and its reference. Never
// freed: callers keep pointers into the store for the life of the process.
vorn_settings_store_t *local_block = nullptr;
StoreRef local_ref{nullptr, &private_lock, nullptr};

// The reference of blocks attached from outside (_vorn_settings_set_shmaddr).
StoreRef outside_ref{nullptr, &private_lock, nullptr};

// Changes before any counter entry of this process's store is cleared and
// whenever the block under a reference changes, so that a request thread can
// keep using the entry it found last without the store lock. Bumped with the
// store lock held or while no store is attached.
std::atomic<uint32_t> entries_generation{0};

void entries_changing() {
    entries_generation.fetch_add(1, std::memory_order_acq_rel);
}

// The counter entry a request thread found last: nearly every request of a
// thread is for the same service. Another process clearing it (shared
// stores) leaves it out of use or under another name, which the next use
// sees.
struct CachedEntry {
    const StoreRef *ref;
    vorn_layer_entry_t *entry;
    uint32_t generation;
};
thread_local CachedEntry cached_entry = {nullptr, nullptr, 0};

void reset_bucket(vorn_bucket_t *bucket) {
    bucket->available = -1.0f;  // never filled: the first refresh fills it
    bucket->capacity = 0;
    bucket->rate = 0;
    gettimeofday(&bucket->last_update, nullptr);
}

void mark_deleted(vorn_settings_t *record);

// A holder of a shared lock died: whatever it was writing may be torn. A
// record it was writing is dropped (the next settings update adds it anew);
// a counter entry it was claiming or clearing is at worst left unused.
void repair_after_owner_died(SharedArea *area) {
    int32_t slot = area->writing_slot;
    if (slot >= 0 && slot < VORN_SETTINGS_MAX_RECORDS) mark_deleted(&area->store.records[slot]);
    area->writing_slot = -1;
}

// Holds a lock for the scope when it could be taken; check held(). A robust
// lock whose holder died is taken over; `records`, when given, are the
// records that holder may have been writing.
class RobustLock {
  public:
    RobustLock(pthread_mutex_t *lock, SharedArea *records) : lock_(lock) {
        if (!lock_) return;
        int rc = pthread_mutex_lock(lock_);
        if (rc == EOWNERDEAD) {
            VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                          "A process died holding the shared settings lock - recovering the store");
            if (records) repair_after_owner_died(records);
            rc = pthread_mutex_consistent(lock_);
        }
        held_ = rc == 0;
        if (!held_)
            VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_ERROR, "Cannot acquire mutex: %s", std::strerror(rc));
    }
    ~RobustLock() {
        if (held_) pthread_mutex_unlock(lock_);
    }
    RobustLock(const RobustLock &) = delete;
    RobustLock &operator=(const RobustLock &) = delete;

    bool held() const { return held_; }

  private:
    pthread_mutex_t *lock_;
    bool held_ = false;
};

// The lock of a store (none without a store: never held).
class StoreLock : public RobustLock {
  public:
    explicit StoreLock(const StoreRef *ref) : RobustLock(ref ? ref->lock : nullptr, ref ? ref->shared : nullptr) {}
};

// The bucket lock of a shared area; a holder that died can have left one
// bucket torn, which the next refill clamps into range.
class BucketLock : public RobustLock {
  public:
    explicit BucketLock(SharedArea *area) : RobustLock(&area->bucket_lock, nullptr) {}
};

// Marks the slot of `record` as being written while the scope lasts (shared
// stores only; store_lock held).
class SlotWrite {
  public:
    SlotWrite(const StoreRef *ref, const vorn_settings_t *record) : area_(ref->shared) {
        if (area_)
            __atomic_store_n(&area_->writing_slot, static_cast<int32_t>(record - area_->store.records),
                             __ATOMIC_RELEASE);
    }
    ~SlotWrite() {
        if (area_) __atomic_store_n(&area_->writing_slot, -1, __ATOMIC_RELEASE);
    }
    SlotWrite(const SlotWrite &) = delete;
    SlotWrite &operator=(const SlotWrite &) = delete;

  private:
    SharedArea *area_;
};

bool init_shared_mutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void write_header(vorn_settings_store_t *store) {
    std::memcpy(store->magic, kMagic, sizeof(kMagic));
    store->version = VORN_SETTINGS_STORE_VERSION;
    store->reserved = 0;
    store->count = 0;
}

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

// Store lock held. A missing layer matches any.
vorn_settings_t *find_record(vorn_settings_store_t *store, int type, const char *layer) {
    int count = records_in_use(store);
    for (int i = 0; i < count; i++) {
        vorn_settings_t &record = store->records[i];
        if (record_is_valid(record) && record.type == type && (!layer || name_matches(record.layer, layer)))
            return &record;
    }
    return nullptr;
}

// Store lock held. The slot deleted longest ago; one without a deletion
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

// Store lock held. The slot stays counted; its deletion time ranks it for
// reuse.
void mark_deleted(vorn_settings_t *record) {
    record->type = 0;
    record->flags = VORN_SETTINGS_FLAG_INVALID;
    record->timestamp = static_cast<uint32_t>(std::time(nullptr));
    write_buckets(record, nullptr, nullptr);
}

// Store lock held.
vorn_layer_entry_t *find_layer_entry(vorn_settings_store_t *store, const char *layer) {
    for (vorn_layer_entry_t &entry : store->layers) {
        if (entry.in_use && name_matches(entry.layer, layer)) return &entry;
    }
    return nullptr;
}

// Store lock held. The default service's entry stays. Out of use first, so
// that a holder dying half-way leaves a free entry, not a garbled one.
void clear_layer_entry(vorn_layer_entry_t *entry) {
    if (entry->layer[0] == '\0') return;
    entries_changing();
    __atomic_store_n(&entry->in_use, 0, __ATOMIC_RELEASE);
    std::memset(entry, 0, sizeof(*entry));
}

// The shared bucket of `record`'s slot, or none when `record` is not a slot
// of the shared store in use.
vorn_bucket_t *shared_bucket(const StoreRef *ref, const vorn_settings_t *record, int index) {
    if (!ref || !ref->shared || !record) return nullptr;
    const vorn_settings_t *first = ref->shared->store.records;
    if (record < first || record >= first + VORN_SETTINGS_MAX_RECORDS) return nullptr;
    return &ref->shared->buckets[record - first][index];
}

// Store lock held: a slot taking a new record starts with never-filled
// buckets, whatever the one before it had used.
void reset_slot_buckets(const StoreRef *ref, const vorn_settings_t *record) {
    if (!ref->shared) return;
    BucketLock lock(ref->shared);
    if (!lock.held()) return;
    for (int i = 0; i < VORN_SETTINGS_BUCKETS; i++) reset_bucket(shared_bucket(ref, record, i));
}

}  // namespace

void _vorn_settings_bucket_load(const vorn_settings_t *record, int index, double capacity, double rate) {
    VORN_ASSERT(index >= 0 && index < VORN_SETTINGS_BUCKETS);
    const StoreRef *ref = current.load(std::memory_order_acquire);
    vorn_bucket_t *bucket = shared_bucket(ref, record, index);
    if (!bucket) return;
    BucketLock lock(ref->shared);
    if (lock.held()) vorn_bucket_load(bucket, capacity, rate);
}

int _vorn_settings_bucket_consume(vorn_settings_cfg_t *cfg, int index) {
    VORN_ASSERT(cfg);
    VORN_ASSERT(index >= 0 && index < VORN_SETTINGS_BUCKETS);
    const StoreRef *ref = current.load(std::memory_order_acquire);
    const vorn_settings_t *record = __atomic_load_n(&cfg->settings, __ATOMIC_RELAXED);
    vorn_bucket_t *bucket = shared_bucket(ref, record, index);
    if (!bucket) return vorn_bucket_consume(&cfg->buckets[index]);
    BucketLock lock(ref->shared);
    return lock.held() ? vorn_bucket_consume(bucket) : 0;
}

void _vorn_settings_copy_record(const vorn_settings_t *record, vorn_settings_t *copy) {
    VORN_ASSERT(record);
    VORN_ASSERT(copy);
    const StoreRef *ref = current.load(std::memory_order_acquire);
    StoreLock lock(ref ? ref : &outside_ref);
    std::memcpy(copy, record, sizeof(*copy));
}

int _vorn_settings_store_is_shared(void) {
    const StoreRef *ref = current.load(std::memory_order_acquire);
    return ref && ref->shared ? 1 : 0;
}

void _vorn_settings_hold_lock(int slot, void (*while_held)(void *), void *arg) {
    const StoreRef *ref = current.load(std::memory_order_acquire);
    StoreLock lock(ref);
    if (!lock.held()) return;
    if (slot >= 0 && slot < VORN_SETTINGS_MAX_RECORDS) {
        SlotWrite writing(ref, &ref->store->records[slot]);
        while_held(arg);
    } else {
        while_held(arg);
    }
}

extern "C" {

int vorn_settings_init_local(void) {
    std::lock_guard<std::mutex> attach(attach_mutex);
    if (current.load()) return 0;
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
    write_header(local_block);
    entries_changing();
    pthread_mutex_lock(&private_lock);
    local_ref.store = local_block;
    pthread_mutex_unlock(&private_lock);
    current.store(&local_ref, std::memory_order_release);
    VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW, "Using local non-shared settings memory buffer");
    return 0;
}

int vorn_settings_init_shared(void) {
    {
        std::lock_guard<std::mutex> attach(attach_mutex);
        const StoreRef *ref = current.load();
        if (ref && ref->shared) return 0;
        void *mapping = mmap(nullptr, sizeof(SharedArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        int err = mapping == MAP_FAILED ? errno : 0;
        SharedArea *area = mapping == MAP_FAILED ? nullptr : static_cast<SharedArea *>(mapping);
        if (area && (!init_shared_mutex(&area->store_lock) || !init_shared_mutex(&area->bucket_lock))) {
            err = ENOTSUP;
            munmap(mapping, sizeof(SharedArea));
            area = nullptr;
        }
        if (area) {
            write_header(&area->store);
            area->writing_slot = -1;
            for (auto &slot : area->buckets)
                for (vorn_bucket_t &bucket : slot) reset_bucket(&bucket);
            if (ref) {
                // Records a reporter installed before: carried over, so
                // nothing changes for this process but where they live.
                StoreLock lock(ref);
                if (lock.held()) std::memcpy(&area->store, ref->store, sizeof(area->store));
            }
            // Never unmapped: pointers into it outlive any detach.
            static StoreRef shared_ref;
            shared_ref = StoreRef{&area->store, &area->store_lock, area};
            entries_changing();
            current.store(&shared_ref, std::memory_order_release);
            VORN_LOG(VORN_MODULE_SETTINGS, VORN_DEBUG_LOW, "Using shared settings memory buffer");
            return 0;
        }
        VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_WARNING,
                      "Shared settings memory unavailable (%s) - each process keeps its own settings",
                      std::strerror(err));
    }
    return vorn_settings_init_local();
}

void _vorn_settings_set_shmaddr(void *block) {
    VORN_ASSERT(reinterpret_cast<uintptr_t>(block) % alignof(vorn_settings_store_t) == 0);
    std::lock_guard<std::mutex> attach(attach_mutex);
    if (!block) {
        current.store(nullptr, std::memory_order_release);
        entries_changing();
        return;
    }
    // Operations read the block of a reference only under its lock, so the
    // one reference of outside blocks can be pointed elsewhere under it.
    pthread_mutex_lock(&private_lock);
    outside_ref.store = static_cast<vorn_settings_store_t *>(block);
    entries_changing();
    pthread_mutex_unlock(&private_lock);
    current.store(&outside_ref, std::memory_order_release);
}

int vorn_settings_get_version(void) {
    return VORN_SETTINGS_STORE_VERSION;
}

vorn_settings_t *vorn_settings_get(int type, const char *layer, const void * /*unused*/) {
    const StoreRef *ref = current.load(std::memory_order_acquire);
    StoreLock lock(ref);
    if (!lock.held()) return nullptr;
    return find_record(ref->store, type, layer);
}

vorn_settings_t *vorn_settings_get_layer_sample_rate(const char *layer) {
    if (layer) {
        vorn_settings_t *record = vorn_settings_get(VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE, layer, nullptr);
        if (record) return record;
    }
    return vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr);
}

// Existence check, slot choice and write happen under one lock so that two
// concurrent additions (threads or processes) can neither both add nor share
// a slot.
int vorn_settings_add(const char *layer, int type, uint32_t value, uint16_t flags, uint32_t timestamp, uint32_t ttl,
                      const double capacities[VORN_SETTINGS_BUCKETS], const double rates[VORN_SETTINGS_BUCKETS],
                      const char *signature_key, int update_default_timestamp) {
    if (!layer) layer = "";
    const StoreRef *ref = current.load(std::memory_order_acquire);
    if (!ref) return -1;
    StoreLock lock(ref);
    if (!lock.held()) return -1;
    vorn_settings_store_t *store = ref->store;
    if (find_record(store, type, layer)) return -2;

    int count = records_in_use(store);
    bool new_slot = count < VORN_SETTINGS_MAX_RECORDS;
    vorn_settings_t *record = new_slot ? &store->records[count] : oldest_deleted_record(store);
    if (!record) return -2;

    {
        SlotWrite writing(ref, record);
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
        reset_slot_buckets(ref, record);
    }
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
    const StoreRef *ref = current.load(std::memory_order_acquire);
    if (!ref) return -2;
    StoreLock lock(ref);
    if (!lock.held()) return -1;
    vorn_settings_t *record = find_record(ref->store, type, layer);
    if (!record) return -2;
    SlotWrite writing(ref, record);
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
    const StoreRef *ref = current.load(std::memory_order_acquire);
    if (!ref) return -2;
    StoreLock lock(ref);
    if (!lock.held()) return -1;
    vorn_settings_store_t *store = ref->store;
    vorn_settings_t *record = find_record(store, type, layer);
    if (!record) return -2;
    {
        SlotWrite writing(ref, record);
        mark_deleted(record);
    }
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
    const StoreRef *ref = current.load(std::memory_order_acquire);
    StoreLock lock(ref);
    if (!lock.held()) return nullptr;
    vorn_settings_store_t *store = ref->store;
    if (magic_out) std::memcpy(magic_out, store->magic, sizeof(store->magic));
    if (version_out) *version_out = store->version;
    if (reserved_out) *reserved_out = store->reserved;
    if (count_out) *count_out = static_cast<uint8_t>(records_in_use(store));
    return store->records;
}

// A shared block was zeroed when it was mapped, and its counters hold every
// process's counts: a reporter starting in one worker must not wipe what the
// others counted but have not exported yet.
int vorn_settings_wr_init(void) {
    const StoreRef *ref = current.load(std::memory_order_acquire);
    if (!ref) return 0;
    if (ref->shared) return 0;
    StoreLock lock(ref);
    if (!lock.held()) return -1;
    entries_changing();
    std::memset(ref->store->layers, 0, sizeof(ref->store->layers));
    return 0;
}

// Found by a scan without claiming on every request; only a first sighting
// of a service claims an entry, under the lock, after looking again.
vorn_layer_entry_t *vorn_settings_entry_layer_get(const char *layer) {
    if (!layer) layer = "";
    const StoreRef *ref = current.load(std::memory_order_acquire);
    CachedEntry &cached = cached_entry;
    // Read as a sequence lock: the entry counts only when no clearing began
    // before or while its name was compared.
    const uint32_t generation = entries_generation.load(std::memory_order_acquire);
    if (cached.entry && cached.ref == ref && cached.generation == generation &&
        __atomic_load_n(&cached.entry->in_use, __ATOMIC_ACQUIRE) && name_matches(cached.entry->layer, layer)) {
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entries_generation.load(std::memory_order_relaxed) == generation) return cached.entry;
    }

    StoreLock lock(ref);
    if (!lock.held()) return nullptr;
    vorn_settings_store_t *store = ref->store;
    vorn_layer_entry_t *entry = find_layer_entry(store, layer);
    if (!entry) {
        for (vorn_layer_entry_t &free_entry : store->layers) {
            if (free_entry.in_use) continue;
            std::memset(&free_entry, 0, sizeof(free_entry));
            copy_name(free_entry.layer, layer);
            __atomic_store_n(&free_entry.in_use, 1, __ATOMIC_RELEASE);
            entry = &free_entry;
            break;
        }
    }
    if (entry) {
        cached = {ref, entry, entries_generation.load(std::memory_order_relaxed)};
        return entry;
    }
    VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_ERROR,
                  "Failed to allocate a bucket - rate limiting inoperative for service %s\n", layer);
    return nullptr;
}

void _vorn_settings_entry_layer_destroy(vorn_layer_entry_t *entry) {
    VORN_ASSERT(entry);
    StoreLock lock(current.load(std::memory_order_acquire));
    if (lock.held()) clear_layer_entry(entry);
}

// Under the lock so that an update is never seen half-written. A record
// outside any store (a copy) is read under the private lock.
size_t _vorn_settings_copy_signature_key(const vorn_settings_t *record, char (*key)[VORN_SETTINGS_NAME_SIZE]) {
    VORN_ASSERT(record);
    VORN_ASSERT(key);
    const StoreRef *ref = current.load(std::memory_order_acquire);
    StoreLock lock(ref ? ref : &outside_ref);
    if (!lock.held()) {
        (*key)[0] = '\0';
        return 0;
    }
    std::memcpy(*key, record->signature_key, sizeof *key);
    return strnlen(*key, sizeof *key);
}

}  // extern "C"
