// A bounded queue of pointers to memory that one thread releases and another
// takes up again (a finished document, the record of a queued message), so
// that memory made on one thread and freed on another does not end up in the
// freeing thread's cache while the making thread goes to the shared heap.
// Lock-free (a bounded multi-producer multi-consumer queue with a sequence
// number per cell): no lock that a fork could leave held. A thread forked
// away in the middle of an operation leaves its cell looking full or empty for
// good, and the queue then only passes memory on to the allocator. Any thread.
#ifndef VORN_BASE_RECYCLE_QUEUE_PRIVATE_H
#define VORN_BASE_RECYCLE_QUEUE_PRIVATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

template <size_t Cells>
class RecycleQueue {
  public:
    RecycleQueue() {
        for (size_t i = 0; i < kCells; i++) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    // False when full.
    bool put(void *data) {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell &cell = cells_[pos & (kCells - 1)];
            size_t sequence = cell.sequence.load(std::memory_order_acquire);
            intptr_t diff = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.data = data;
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }
    // Null when empty.
    void *take() {
        size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell &cell = cells_[pos & (kCells - 1)];
            size_t sequence = cell.sequence.load(std::memory_order_acquire);
            intptr_t diff = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    void *data = cell.data;
                    cell.sequence.store(pos + kCells, std::memory_order_release);
                    return data;
                }
            } else if (diff < 0) {
                return nullptr;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

  private:
    static constexpr size_t kCells = Cells;
    static_assert((Cells & (Cells - 1)) == 0, "a power of two");
    struct Cell {
        std::atomic<size_t> sequence;
        void *data;
    };
    Cell cells_[kCells];
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

#endif
