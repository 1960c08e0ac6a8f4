// Bounded FIFO of shared pointers between producer threads and one sender
// thread. A push never waits for room: when full, the oldest element goes.
#ifndef VORN_REPORTER_RINGBUFFER_PRIVATE_H
#define VORN_REPORTER_RINGBUFFER_PRIVATE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Log lines of the queue, written in the queue's own source unit.
void vorn_ringbuffer_log_created(size_t size);
void vorn_ringbuffer_log_destroyed();
void vorn_ringbuffer_log_overflow(size_t tail);
void vorn_ringbuffer_log_push(size_t occupancy, size_t limit, uint64_t pushed);
void vorn_ringbuffer_log_pop(size_t occupancy, size_t limit, uint64_t pushed);

template <typename T, size_t N = 10000>
class RingBuffer {
  public:
    using Clock = std::chrono::steady_clock;

    // Holds at most capacity - 1 elements: one slot stays empty so that a
    // full buffer can be told from an empty one.
    explicit RingBuffer(size_t size)
        : capacity_(std::clamp<size_t>(size, 2, N)),
          slots_(static_cast<std::shared_ptr<T> *>(::operator new(capacity_ * sizeof(std::shared_ptr<T>)))) {
        vorn_ringbuffer_log_created(capacity_);
    }
    ~RingBuffer() {
        for (size_t i = 0; i < built_; i++) slots_[i].~shared_ptr();
        ::operator delete(slots_);
        vorn_ringbuffer_log_destroyed();
    }
    RingBuffer(const RingBuffer &) = delete;
    RingBuffer &operator=(const RingBuffer &) = delete;

    // Any thread. Constant time; drops (and counts) the oldest element when full.
    void push(std::shared_ptr<T> element) {
        std::shared_ptr<T> dropped;  // released after the lock
        bool was_empty, wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t head = head_.load(std::memory_order_relaxed);
            size_t tail = tail_.load(std::memory_order_relaxed);
            was_empty = head == tail;
            size_t next = (head + 1) % capacity_;
            if (next == tail) {
                vorn_ringbuffer_log_overflow(tail);
                dropped = std::move(slots_[tail]);
                overflowed_.fetch_add(1, std::memory_order_relaxed);
                tail = (tail + 1) % capacity_;
                tail_.store(tail, std::memory_order_relaxed);
            }
            if (head == built_) {
                new (&slots_[head]) std::shared_ptr<T>(std::move(element));
                built_++;
            } else {
                slots_[head] = std::move(element);
            }
            head_.store(next, std::memory_order_relaxed);
            uint64_t pushed = pushed_.fetch_add(1, std::memory_order_relaxed) + 1;
            size_t occupancy = (capacity_ + next - tail) % capacity_;
            if (occupancy > largest_.load(std::memory_order_relaxed))
                largest_.store(occupancy, std::memory_order_relaxed);
            vorn_ringbuffer_log_push(occupancy, capacity_ - 1, pushed);
            // Only a consumer waiting for exactly this is woken: the event
            // sender idles in waitForAtLeast between cycles, and waking it
            // for each event would cost two context switches per event.
            wake = (was_empty && pop_waiters_ > 0) || occupancy == wake_mark_;
        }
        if (wake) cv_.notify_all();
    }

    // The queue's consumer thread. Waits while the buffer is empty and open,
    // up to `deadline`; nothing when the deadline passes or the buffer is closed.
    std::shared_ptr<T> pop(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitForElement(lock, deadline)) return nullptr;
        size_t tail = tail_.load(std::memory_order_relaxed);
        std::shared_ptr<T> element = std::move(slots_[tail]);
        tail_.store((tail + 1) % capacity_, std::memory_order_relaxed);
        vorn_ringbuffer_log_pop(occupancy(), capacity_ - 1, pushed_.load(std::memory_order_relaxed));
        return element;
    }

    // The queue's consumer thread. pop() for up to `max` elements at once,
    // appended to `out` in order; how many were taken. A batching consumer
    // takes the lock once rather than once per element, and producers meet
    // it held that much less often.
    size_t popMany(std::vector<std::shared_ptr<T>> &out, size_t max, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (max == 0 || !waitForElement(lock, deadline)) return 0;
        const size_t head = head_.load(std::memory_order_relaxed);
        size_t tail = tail_.load(std::memory_order_relaxed);
        size_t taken = 0;
        for (; taken < max && tail != head; taken++) {
            out.push_back(std::move(slots_[tail]));
            tail = (tail + 1) % capacity_;
        }
        tail_.store(tail, std::memory_order_relaxed);
        vorn_ringbuffer_log_pop(occupancy(), capacity_ - 1, pushed_.load(std::memory_order_relaxed));
        return taken;
    }

    // The queue's consumer thread. Waits up to `deadline` until the buffer
    // holds at least `count` elements or is closed; true when it does.
    // Lets a consumer that batches sleep without letting the buffer overflow.
    bool waitForAtLeast(size_t count, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_mark_ = count;
        bool reached = cv_.wait_until(
            lock, deadline, [&] { return occupancy() >= count || kicked_ || closed_.load(std::memory_order_relaxed); });
        wake_mark_ = 0;
        kicked_ = false;
        return reached && !closed_.load(std::memory_order_relaxed);
    }

    // Any thread. Ends the consumer's current (or next) waitForAtLeast at
    // once, whatever the buffer holds: a flush does not wait for the pause.
    void kick() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kicked_ = true;
        }
        cv_.notify_all();
    }

    // Any thread. Consumers stop; readiness answers not ready from now on.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_.store(true);
        }
        cv_.notify_all();
    }

    // Any thread. Exact (under the lock): an element taken by a consumer
    // before this call is no longer counted.
    bool isEmpty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return empty_locked();
    }

    // Any thread, without the lock (statistics and readiness): a snapshot
    // that may be one push or pop behind.
    bool isClosed() const { return closed_.load(); }
    size_t occupancy() const {
        size_t head = head_.load(std::memory_order_relaxed);
        size_t tail = tail_.load(std::memory_order_relaxed);
        return (capacity_ + head - tail) % capacity_;
    }
    size_t capacity() const { return capacity_; }
    uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
    size_t largest() const { return largest_.load(std::memory_order_relaxed); }
    uint64_t overflowed() const { return overflowed_.load(std::memory_order_relaxed); }

  private:
    // Under `lock`: waits while the buffer is empty and open, up to
    // `deadline`; true when there is an element to take.
    bool waitForElement(std::unique_lock<std::mutex> &lock, Clock::time_point deadline) {
        while (empty_locked() && !closed_.load(std::memory_order_relaxed)) {
            pop_waiters_++;
            std::cv_status status = cv_.wait_until(lock, deadline);
            pop_waiters_--;
            if (status == std::cv_status::timeout && empty_locked()) return false;
        }
        return !closed_.load(std::memory_order_relaxed);
    }
    bool empty_locked() const { return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_relaxed); }

    std::mutex mutex_;
    std::condition_variable cv_;
    const size_t capacity_;
    // Written under mutex_; atomics so that statistics may read them unlocked.
    std::atomic<size_t> head_{0};  // next write
    std::atomic<size_t> tail_{0};  // next read
    std::atomic<uint64_t> pushed_{0};
    std::atomic<size_t> largest_{0};
    std::atomic<uint64_t> overflowed_{0};
    std::atomic<bool> closed_{false};
    size_t wake_mark_ = 0;    // under mutex_: occupancy at which a push wakes waitForAtLeast
    size_t pop_waiters_ = 0;  // under mutex_: consumers waiting in pop() for an element
    bool kicked_ = false;     // under mutex_: see kick()
    // capacity_ slots, not N: a small queue does not pay for a big one.
    // Slots are built as the head first reaches them: a process that lives
    // for a few dozen requests (a recycled php-fpm worker) then never writes,
    // nor faults in, the hundreds of kilobytes its queues could hold.
    std::shared_ptr<T> *const slots_;
    size_t built_ = 0;  // under mutex_: slots [0, built_) are constructed
};

#endif
