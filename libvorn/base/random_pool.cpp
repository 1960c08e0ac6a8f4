// A per-thread pool of bytes from the kernel's generator. Each thread owns
// its pool, so no lock is needed; a forked child empties the forking thread's
// pool (the only thread it has) so that parent and child never hand out the
// same bytes.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/random_pool_private.h"

namespace {

constexpr size_t kPoolSize = 1024;

// Constant-initialised (zeroed bytes included): a thread_local with a
// constructor to run would cost every take a guard look-up.
struct Pool {
    unsigned char bytes[kPoolSize] = {};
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

// getrandom() is as strong as the TLS library's generator (which seeds from
// it) and spares a process that needs only a few ids that generator's set-up,
// several million instructions. The TLS generator stays as a fallback for
// kernels without the call.
int fill_pool(Pool &own) {
    size_t filled = 0;
    while (filled < kPoolSize) {
        ssize_t got = getrandom(own.bytes + filled, kPoolSize - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            return RAND_bytes(own.bytes, static_cast<int>(kPoolSize)) == 1 ? 1 : -1;
        }
    }
    return 1;
}

// gcc's noipa also keeps it from seeing that the pool given is always the
// same thread_local; clang has no such attribute, not inlining is enough there.
#if defined(__clang__)
#define VORN_NOT_INTERPROCEDURAL [[gnu::noinline]]
#else
#define VORN_NOT_INTERPROCEDURAL [[gnu::noipa]]
#endif

// Given the thread's pool, found once by the caller: in a shared library
// every mention of a thread_local is a call to find it, and inlined here the
// compiler would find it again at each one.
VORN_NOT_INTERPROCEDURAL int take(Pool &own, void *buf, size_t n) {
    if (own.used + n > kPoolSize) {
        pthread_once(&atfork_once, register_atfork);
        if (fill_pool(own) != 1) return -1;
        own.used = 0;
    }
    std::memcpy(buf, own.bytes + own.used, n);
    // Bytes handed out are not kept around.
    std::memset(own.bytes + own.used, 0, n);
    own.used += n;
    return 1;
}

// The op id every event draws: a take of known size, copied and wiped by
// word stores instead of calls into the library's general copy and fill.
VORN_NOT_INTERPROCEDURAL int take_eight(Pool &own, void *buf) {
    constexpr size_t n = sizeof(uint64_t);
    if (own.used + n > kPoolSize) return take(own, buf, n);
    std::memcpy(buf, own.bytes + own.used, n);
    std::memset(own.bytes + own.used, 0, n);
    own.used += n;
    return 1;
}

}  // namespace

int vorn_random_pool_take(void *buf, size_t n) {
    return take(pool, buf, n);
}

int vorn_random_pool_take_eight(void *buf) {
    return take_eight(pool, buf);
}
