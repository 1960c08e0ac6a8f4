// The queue between request threads and the metric sender for the spans
// that feed the transaction metrics. Every request, traced or not, pushes
// one, so a push copies the span's few fields and texts into a slot of a
// ring allocated once: no heap allocation and no reference count per span,
// one uncontended lock. Like RingBuffer, a full ring drops (and counts) its
// oldest span.
#ifndef VORN_REPORTER_SPAN_RING_PRIVATE_H
#define VORN_REPORTER_SPAN_RING_PRIVATE_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "metrics/span_message.h"

// Also the ring's overflow log line, shared with RingBuffer.
void vorn_ringbuffer_log_overflow(size_t tail);

namespace corvatide {

// One span as queued. Trivially copyable: a slot is written whole by each
// push, so the ring never constructs, and so never faults in, slots that a
// short-lived process does not reach.
struct SpanRecord {
    // Room for the longest transaction name beside a service name and a
    // method of usual length; longer texts go to `spill`.
    static constexpr size_t kTextSize = 448;

    int64_t duration_us;
    int32_t status;
    int32_t type;  // kSpanTypePlain or kSpanTypeHttp
    bool has_error;
    // Service name, transaction and method, each ended by '\0', in `text`
    // or, when they do not fit, in `spill` (malloc'd, owned by the slot).
    uint16_t transaction_at;
    uint16_t method_at;
    uint16_t size;
    char *spill;
    char text[kTextSize];

    const char *texts() const { return spill ? spill : text; }
    const char *serviceName() const { return texts(); }
    const char *transaction() const { return texts() + transaction_at; }
    const char *method() const { return texts() + method_at; }
};

class SpanRing {
  public:
    // Holds at most capacity - 1 spans, as a RingBuffer of the same size.
    explicit SpanRing(size_t size, size_t max = 10000)
        : capacity_(std::clamp<size_t>(size, 2, max)),
          slots_(static_cast<SpanRecord *>(::operator new(capacity_ * sizeof(SpanRecord)))) {}
    ~SpanRing() {
        for (size_t i = tail_.load(); i != head_.load(); i = (i + 1) % capacity_) std::free(slots_[i].spill);
        ::operator delete(slots_);
    }
    SpanRing(const SpanRing &) = delete;
    SpanRing &operator=(const SpanRing &) = delete;

    // Any thread. False, queueing nothing, for an unknown type, or when
    // texts too long for a slot find no memory. Null texts become empty.
    bool push(int type, const char *service_name, const char *transaction, int64_t duration_us, int status,
              const char *method, bool has_error) {
        if (type != kSpanTypePlain && type != kSpanTypeHttp) return false;
        if (!service_name) service_name = "";
        if (!transaction) transaction = "";
        if (!method || type == kSpanTypePlain) method = "";
        const size_t service_length = std::strlen(service_name) + 1;
        const size_t transaction_length = std::strlen(transaction) + 1;
        const size_t method_length = std::strlen(method) + 1;
        const size_t size = service_length + transaction_length + method_length;
        char *spill = nullptr;
        if (size > SpanRecord::kTextSize) {
            // Offsets are 16 bits: a longer text than that is no real name.
            if (size > UINT16_MAX) return false;
            spill = static_cast<char *>(std::malloc(size));
            if (!spill) return false;
        }
        char *dropped = nullptr;  // freed after the lock
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t head = head_.load(std::memory_order_relaxed);
            size_t tail = tail_.load(std::memory_order_relaxed);
            const size_t next = (head + 1) % capacity_;
            if (next == tail) {
                vorn_ringbuffer_log_overflow(tail);
                dropped = slots_[tail].spill;
                overflowed_.store(overflowed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                tail = (tail + 1) % capacity_;
                tail_.store(tail, std::memory_order_relaxed);
            }
            SpanRecord &slot = slots_[head];
            slot.duration_us = duration_us;
            slot.status = status;
            slot.type = type;
            slot.has_error = has_error;
            slot.transaction_at = static_cast<uint16_t>(service_length);
            slot.method_at = static_cast<uint16_t>(service_length + transaction_length);
            slot.size = static_cast<uint16_t>(size);
            slot.spill = spill;
            char *out = spill ? spill : slot.text;
            std::memcpy(out, service_name, service_length);
            std::memcpy(out + service_length, transaction, transaction_length);
            std::memcpy(out + service_length + transaction_length, method, method_length);
            head_.store(next, std::memory_order_relaxed);
            pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        std::free(dropped);
        return true;
    }

    // The metric sender. Copies the oldest span into `out` and takes it
    // from the ring; false when the ring is empty. The caller frees
    // out.spill.
    bool pop(SpanRecord &out) {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_relaxed)) return false;
        const SpanRecord &slot = slots_[tail];
        // Only the header and the texts in use: the rest of the slot is stale.
        std::memcpy(&out, &slot, offsetof(SpanRecord, text));
        if (!slot.spill) std::memcpy(out.text, slot.text, slot.size);
        tail_.store((tail + 1) % capacity_, std::memory_order_relaxed);
        return true;
    }

    // Any thread, without the lock: a snapshot that may be one push or pop
    // behind.
    size_t occupancy() const {
        size_t head = head_.load(std::memory_order_relaxed);
        size_t tail = tail_.load(std::memory_order_relaxed);
        return (capacity_ + head - tail) % capacity_;
    }
    size_t capacity() const { return capacity_; }
    // Nothing closes this ring: spans are folded until the reporter goes.
    bool isClosed() const { return false; }
    uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
    uint64_t overflowed() const { return overflowed_.load(std::memory_order_relaxed); }

  private:
    std::mutex mutex_;
    const size_t capacity_;
    // Written under mutex_; atomics so that readiness may read them unlocked.
    std::atomic<size_t> head_{0};  // next write
    std::atomic<size_t> tail_{0};  // next read
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> overflowed_{0};
    SpanRecord *const slots_;  // capacity_ slots, [tail_, head_) in use
};

}  // namespace corvatide

#endif
