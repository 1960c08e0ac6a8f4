// Building and hashing stack snapshots. A snapshot is built on the request
// thread that samples its own stack and hashed on the profiler thread; it
// belongs to one thread at a time, so nothing here locks.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "profiler/profiler_private.h"

namespace {

// Returns nullptr for a null text so that an absent field stays absent; the copy belongs to the
// frame and free_frame releases it.
char *copy_text(const char *text) {
    return text ? strdup(text) : nullptr;
}

void free_frame(vorn_profiler_frame *frame) {
    if (!frame) return;
    free(frame->function);
    free(frame->class_name);
    free(frame->file);
    free(frame);
}

// Microseconds of wall-clock time: tv_sec 2 with tv_usec 500 gives 2000500.
int64_t wall_clock_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Folds each byte of `text` into `h`, wrapping modulo 2^64: from 5381, the text "A" (65) gives
// 5381 * 33 + 65 = 177638.
uint64_t hash_text(uint64_t h, const char *text) {
    // Bytes count as signed 8-bit values, whatever the platform's char is.
    for (const char *c = text; *c; c++) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(*c));
    return h;
}

}  // namespace

// calloc leaves the frame ring empty (head == tail == 0), the hashes and frames_exited at 0 and
// service null; without a context the snapshot's context stays zero-filled.
vorn_profiler_snapshot *_vorn_profiler_new_snapshot(unsigned char kind, int tick, const vorn_metadata_t *context) {
    auto *snapshot = static_cast<vorn_profiler_snapshot *>(calloc(1, sizeof(vorn_profiler_snapshot)));
    snapshot->capacity = VORN_PROFILER_FRAMES_CAPACITY;
    snapshot->kind = kind;
    snapshot->tick = tick;
    snapshot->timestamp = wall_clock_us();
    snapshot->tid = static_cast<int64_t>(syscall(SYS_gettid));
    if (context) vorn_metadata_copy(&snapshot->context, context);
    return snapshot;
}

// The snapshot is created with the current context at its first frame. The ring holds at most
// capacity - 1 frames; once it is full, each new frame evicts the oldest at head while
// frames_count counts every frame given, so with capacity 4 and five frames added three are kept
// and frames_count is 5.
void vorn_profiler_add_snapshot_frame(vorn_profiler_snapshot **snapshot, int tick, const char *function,
                                      const char *class_name, const char *file, int line, unsigned char kind) {
    if (!*snapshot) *snapshot = _vorn_profiler_new_snapshot(VORN_PROFILER_SAMPLE, tick, vorn_context_get());
    vorn_profiler_snapshot *s = *snapshot;
    if ((s->tail + 1) % s->capacity == s->head) {
        free_frame(s->frames[s->head]);
        s->frames[s->head] = nullptr;
        s->head = (s->head + 1) % s->capacity;
    }
    auto *frame = static_cast<vorn_profiler_frame *>(calloc(1, sizeof(vorn_profiler_frame)));
    frame->function = copy_text(function);
    frame->class_name = copy_text(class_name);
    frame->file = copy_text(file);
    frame->line = line;
    frame->kind = kind;
    s->frames[s->tail] = frame;
    s->tail = (s->tail + 1) % s->capacity;
    s->frames_count++;
}

void vorn_profiler_snapshot_free(vorn_profiler_snapshot *snapshot) {
    if (!snapshot) return;
    for (int at = snapshot->head; at != snapshot->tail; at = (at + 1) % snapshot->capacity) {
        free_frame(snapshot->frames[at]);
    }
    free(snapshot->service);
    free(snapshot);
}

void _vorn_profiler_free_frame(vorn_profiler_frame *frame) {
    free_frame(frame);
}

// Walks from the last-added frame back to head, so each frame's hash covers itself and every frame
// added after it, and the snapshot's hash covers all of them; an empty snapshot keeps 5381. A line
// of 0 adds nothing, so it hashes like a frame with no line.
void _vorn_profiler_hash_snapshot(vorn_profiler_snapshot *snapshot) {
    uint64_t h = 5381;
    const int capacity = snapshot->capacity;
    if (snapshot->tail != snapshot->head) {
        int at = snapshot->tail;
        do {
            at = (at - 1 + capacity) % capacity;
            vorn_profiler_frame *frame = snapshot->frames[at];
            if (frame->function) h = hash_text(h, frame->function);
            if (frame->class_name) h = hash_text(h, frame->class_name);
            if (frame->file) h = hash_text(h, frame->file);
            if (frame->line != 0) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(frame->line));
            frame->hash = h;
        } while (at != snapshot->head);
    }
    snapshot->hash = h;
}
