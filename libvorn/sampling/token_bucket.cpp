// Token buckets, refilled lazily from the time of day when a token is wanted
// rather than by a timer. A process's own buckets are not locked: racing
// threads can at worst hand out a token twice. The host's buckets in a shared
// store are used under its bucket lock (settings_store.cpp).
#include <sys/time.h>

#include "base/assert_private.h"
#include "sampling/settings_store_private.h"
#include "vorn/settings.h"

void vorn_bucket_load(vorn_bucket_t *bucket, double capacity, double rate) {
    VORN_ASSERT(bucket);
    if (bucket->available > capacity || bucket->available == -1.0f) bucket->available = static_cast<float>(capacity);
    bucket->capacity = capacity;
    bucket->rate = rate;
}

extern "C" {

int64_t vorn_bucket_timedelta(int64_t seconds0, int64_t micros0, int64_t seconds1, int64_t micros1) {
    return (seconds1 - seconds0) * 1000000 + (micros1 - micros0);
}

void vorn_bucket_update_available(vorn_bucket_t *bucket) {
    VORN_ASSERT(bucket);
    // A full bucket keeps its last_update, so the next refill after it drops
    // below capacity counts from the refill before it became full.
    if (!(static_cast<double>(bucket->available) < bucket->capacity)) return;

    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t delta =
        vorn_bucket_timedelta(bucket->last_update.tv_sec, bucket->last_update.tv_usec, now.tv_sec, now.tv_usec);
    if (delta < 0) {
        // The clock was set back: count from now instead of starving the
        // bucket until the clock catches up with last_update.
        bucket->last_update = now;
        return;
    }
    if (delta == 0) return;

    double available = static_cast<double>(delta) * bucket->rate + bucket->available;
    if (available > bucket->capacity)
        available = bucket->capacity > 0 ? bucket->capacity : 0;
    else if (!(available > 0))
        available = 0;
    bucket->available = static_cast<float>(available);
    bucket->last_update = now;
}

int vorn_bucket_consume(vorn_bucket_t *bucket) {
    vorn_bucket_update_available(bucket);
    if (bucket->available >= 1.0f) {
        bucket->available -= 1.0f;
        return 1;
    }
    return 0;
}

}  // extern "C"
