/* Small random ids from a per-thread pool of the kernel's generator.
 * One generator call costs about as much as a whole traced request
 * otherwise does, and every request needs three ids; the pool spreads one
 * call over many requests. */
#ifndef VORN_RANDOM_POOL_PRIVATE_H
#define VORN_RANDOM_POOL_PRIVATE_H

#include <cstddef>

/* Requests up to this size are served from the pool. */
constexpr size_t kVornRandomPoolMaxTake = 64;

/* Fills buf with n (at most kVornRandomPoolMaxTake) bytes: 1, or -1 when the
 * generator fails (buf is then untouched). */
int vorn_random_pool_take(void *buf, size_t n);

/* vorn_random_pool_take(buf, 8), for the op id of every event. */
int vorn_random_pool_take_eight(void *buf);

#endif
