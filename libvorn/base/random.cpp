// Random trace ids (the kernel generator through a per-thread pool, the TLS
// library generator for larger requests) and small random numbers for
// sampling (C library generator).
#include "vorn/metadata.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assert_private.h"
#include "base/platform_private.h"
#include "base/random_pool_private.h"

namespace {

// rand_key's slot marks a thread that has already seeded the generator.
pthread_once_t rand_key_once = PTHREAD_ONCE_INIT;
pthread_key_t rand_key;
bool rand_key_ready = false;
// Stands in for the slot if the key could not be created.
thread_local bool rand_seeded_without_key = false;

// rand() is shared by all threads; random_mutex serialises it.
pthread_mutex_t random_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kRandMarkerSize = 64;

void rand_marker_free(void *marker) {
    std::free(marker);
}

void rand_key_create() {
    int rc = pthread_key_create(&rand_key, rand_marker_free);
    if (rc != 0) {
        std::fprintf(stderr, "Couldn't create pthread vorn_rand key: %s\n", std::strerror(rc));
        return;
    }
    rand_key_ready = true;
}

// True the first time a thread asks.
bool first_use_on_this_thread() {
    if (!rand_key_ready) {
        if (rand_seeded_without_key) return false;
        rand_seeded_without_key = true;
        return true;
    }
    if (pthread_getspecific(rand_key) != nullptr) return false;
    void *marker = std::calloc(1, kRandMarkerSize);
    // Without a marker the thread reseeds on its next call; harmless.
    if (marker != nullptr) pthread_setspecific(rand_key, marker);
    return true;
}

}  // namespace

extern "C" {

int vorn_random_memory(void *buf, size_t n) {
    VORN_ASSERT(buf);
    if (n <= kVornRandomPoolMaxTake) return vorn_random_pool_take(buf, n);
    unsigned char *out = static_cast<unsigned char *>(buf);
    while (n > 0) {
        int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(out, chunk) != 1) return -1;
        out += chunk;
        n -= static_cast<size_t>(chunk);
    }
    return 1;
}

int vorn_random_task_id(uint8_t *buf) {
    return vorn_random_memory(buf, VORN_MAX_TASK_ID_LEN);
}

int vorn_random_op_id(uint8_t *buf) {
    VORN_ASSERT(buf);
    static_assert(VORN_MAX_OP_ID_LEN == 8, "op ids are drawn as one eight-byte take");
    return vorn_random_pool_take_eight(buf);
}

int vorn_metadata_random(vorn_metadata_t *md) {
    VORN_ASSERT(md);
    return vorn_random_memory(md->ids, sizeof(md->ids));
}

int vorn_rand_get_value(void) {
    pthread_once(&rand_key_once, rand_key_create);
    bool reseed = first_use_on_this_thread();
    pthread_mutex_lock(&random_mutex);
    if (reseed) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        // Truncated to 32 bits on purpose; every new thread reseeds for all.
        unsigned long product =
            static_cast<unsigned long>(vorn_kernel_thread_id()) * static_cast<unsigned long>(now.tv_usec);
        std::srand(static_cast<unsigned>(product));
    }
    int value = std::rand();
    pthread_mutex_unlock(&random_mutex);
    return value;
}

}  // extern "C"
