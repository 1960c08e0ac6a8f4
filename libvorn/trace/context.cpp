// The per-thread trace context: the metadata of the event most recently sent
// on the calling thread. Each thread owns its record; nothing here is shared.
#define VORN_LOG_UNIT "vorn"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/metadata.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assert_private.h"

namespace {

// Created once by the library's one-time initialisation.
pthread_key_t context_key;
std::atomic<bool> context_key_ready{false};

// Holds the thread's record only if context_key could not be created, and
// releases it at thread end as the key's destructor would.
struct FallbackSlot {
    vorn_metadata_t *md = nullptr;
    ~FallbackSlot() {
        if (md != nullptr) vorn_context_destroy(md);
    }
};
thread_local FallbackSlot fallback_slot;

vorn_metadata_t *slot_get() {
    if (context_key_ready.load(std::memory_order_acquire))
        return static_cast<vorn_metadata_t *>(pthread_getspecific(context_key));
    return fallback_slot.md;
}

int slot_set(vorn_metadata_t *md) {
    if (context_key_ready.load(std::memory_order_acquire)) return pthread_setspecific(context_key, md);
    fallback_slot.md = md;
    return 0;
}

void context_key_destructor(void *md) {
    vorn_context_destroy(static_cast<vorn_metadata_t *>(md));
}

[[noreturn]] void out_of_memory() {
    std::fprintf(stderr, "Couldn't allocate the thread's trace context\n");
    std::abort();
}

}  // namespace

extern "C" {

void vorn_context_init_key(void) {
    int rc = pthread_key_create(&context_key, context_key_destructor);
    if (rc != 0) {
        std::fprintf(stderr, "Couldn't create pthread context key: %s\n", std::strerror(rc));
        return;
    }
    context_key_ready.store(true, std::memory_order_release);
}

vorn_metadata_t *vorn_context_get(void) {
    vorn_ensure_init();
    vorn_metadata_t *md = slot_get();
    if (md != nullptr) return md;

    // Callers rely on always getting a record; a process that cannot spare
    // these few bytes cannot trace anyway.
    md = static_cast<vorn_metadata_t *>(std::malloc(sizeof(*md)));
    if (md == nullptr) out_of_memory();
    vorn_metadata_init(md);
    if (slot_set(md) != 0) out_of_memory();
    return md;
}

void vorn_context_set(const vorn_metadata_t *md) {
    vorn_metadata_copy(vorn_context_get(), md);
}

int vorn_context_set_fromstr(const char *text, size_t len) {
    vorn_metadata_t parsed;
    vorn_metadata_init(&parsed);
    int result = vorn_metadata_fromstr(&parsed, text, len);
    if (result == 0) vorn_context_set(&parsed);
    vorn_metadata_destroy(&parsed);
    return result;
}

void vorn_context_clear(void) {
    vorn_context_destroy(vorn_context_get());
    int result = slot_set(nullptr);
    VORN_ASSERT(result == 0);
}

int vorn_context_is_valid(void) {
    return vorn_metadata_is_valid(vorn_context_get());
}

int vorn_context_is_sampled(void) {
    return vorn_metadata_is_sampled(vorn_context_get());
}

void vorn_context_destroy(vorn_metadata_t *md) {
    vorn_metadata_destroy(md);
    std::free(md);
}

}  // extern "C"
