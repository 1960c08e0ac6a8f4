// A per-thread pool of bytes from the TLS library's generator. Each thread
// owns its pool, so no lock is needed; a forked child empties the forking
// thread's pool (the only thread it has) so that parent and child never hand
// out the same bytes.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstring>

#include "random_pool_private.h"

namespace {

constexpr size_t kPoolSize = 1024;

struct Pool {
    unsigned char bytes[kPoolSize];
    size_t used = kPoolSize;  // empty until the first take
};

thread_local Pool pool;
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

void empty_pool_in_child() {
    OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
    pool.used = kPoolSize;
}

void register_atfork() {
    pthread_atfork(nullptr, nullptr, empty_pool_in_child);
}

}  // namespace

int vorn_random_pool_take(void *buf, size_t n) {
    if (pool.used + n > kPoolSize) {
        pthread_once(&atfork_once, register_atfork);
        if (RAND_bytes(pool.bytes, static_cast<int>(kPoolSize)) != 1) return -1;
        pool.used = 0;
    }
    std::memcpy(buf, pool.bytes + pool.used, n);
    // Bytes handed out are not kept around.
    std::memset(pool.bytes + pool.used, 0, n);
    pool.used += n;
    return 1;
}
