// Out-of-line log calls for RingBuffer and SpanRing, so their template code logs under this unit's
// name. Each call casts its sizes to the types its format string expects.
#define VORN_LOG_UNIT "reporter/ringbuffer"
#include "reporter/ringbuffer_private.h"

#include "vorn/debug.h"

void vorn_ringbuffer_log_created(size_t size) {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Created Ringbuffer with size %lu",
             static_cast<unsigned long>(size));
}

void vorn_ringbuffer_log_destroyed() {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Destroyed Ringbuffer");
}

void vorn_ringbuffer_log_overflow(size_t tail) {
    // Called under the queue's lock, once for every element a full queue drops.
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "RingBuffer.push() overflow - dropping element at %u",
             static_cast<unsigned>(tail));
}

void vorn_ringbuffer_log_push(size_t occupancy, size_t limit, uint64_t pushed) {
    // Shows occupancy against the usable limit (capacity minus one) and the running push total. It
    // is logged at medium level because it fires on every push.
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "RingBuffer.push() Q:%lu/%u T:%lu",
             static_cast<unsigned long>(occupancy), static_cast<unsigned>(limit), static_cast<unsigned long>(pushed));
}

void vorn_ringbuffer_log_pop(size_t occupancy, size_t limit, uint64_t pushed) {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "RingBuffer.pop() Q:%lu/%u T:%lu",
             static_cast<unsigned long>(occupancy), static_cast<unsigned>(limit), static_cast<unsigned long>(pushed));
}
