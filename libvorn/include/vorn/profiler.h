/* The sampling profiler's engine-independent half: stack snapshots, the
 * queue that hands them from the request thread to the profiler thread, the
 * profiler thread that groups them per request, removes repetition and sends
 * one profiling span per request on the profiling channel, and the clock
 * that tells the request thread when to take the next snapshot.
 *
 * The PHP extension walks the engine's frames and feeds them to
 * vorn_profiler_add_snapshot_frame; everything after that happens here. */
#ifndef VORN_PROFILER_H
#define VORN_PROFILER_H

#include <stdint.h>

#include "vorn/metadata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ring size of a snapshot: at most 200 frames are kept (the outermost). */
#define VORN_PROFILER_FRAMES_CAPACITY 201
/* Both queues hold 3000 snapshots. */
#define VORN_PROFILER_QUEUE_CAPACITY 3001

#define VORN_PROFILER_FRAME_USER 2
#define VORN_PROFILER_FRAME_INTERNAL 1

/* Snapshot kinds. */
#define VORN_PROFILER_SAMPLE 1
#define VORN_PROFILER_SAMPLE_FILLED 2 /* the sample that filled its request's list */
#define VORN_PROFILER_MARKER 3        /* end of a request */

/* One stack frame; texts are private copies (C heap). */
typedef struct vorn_profiler_frame {
    char *function;
    char *class_name;
    char *file;
    int line; /* 0: no line */
    unsigned char kind;
    uint64_t hash; /* cumulative, from the outermost frame down to this one */
} vorn_profiler_frame;

/* One sample of a stack, or a request's end marker (C heap, zero-filled at
 * creation). Owned by whoever holds it: the request thread while it is being
 * built, then the general queue, then the profiler thread. */
typedef struct vorn_profiler_snapshot {
    int capacity;
    int tail; /* next write position */
    int head; /* innermost frame */
    unsigned char kind;
    int64_t tid;
    vorn_metadata_t context;
    int tick;
    int64_t timestamp; /* wall clock, microseconds */
    uint64_t hash;
    vorn_profiler_frame *frames[VORN_PROFILER_FRAMES_CAPACITY];
    int frames_exited;
    int frames_count;
    char *service; /* marker only */
    int interval;  /* marker only, microseconds */
} vorn_profiler_snapshot;

/* Request thread. Adds a frame (innermost first) to *snapshot, creating the
 * snapshot with `tick`, the thread's trace context, the time and the thread
 * id at the first frame. Beyond 200 frames the innermost ones are dropped. */
void vorn_profiler_add_snapshot_frame(vorn_profiler_snapshot **snapshot, int tick, const char *function,
                                      const char *class_name, const char *file, int line, unsigned char kind);

/* Request thread. Queues a snapshot built by the call above: 0 when queued,
 * -1 when there is none or the queue is full (the snapshot is then freed). */
int vorn_profiler_add(vorn_profiler_snapshot *snapshot);

void vorn_profiler_snapshot_free(vorn_profiler_snapshot *snapshot);

/* 1 when the profiler thread's queues exist and the general queue has room. */
int vorn_profiler_ready(void);

/* Request thread, at the end of a profiled request: queues the request's end
 * marker once the queue has room (waiting for it). 0 when queued, -1 when the
 * queue filled up in between (the caller tries again). */
int vorn_profiler_notify_done(const vorn_metadata_t *context, int ticks, const char *service, int interval);

/* Starts this process's profiler thread unless it runs already (a forked
 * child starts its own). 0 when it runs, -1 when it could not be started. */
int vorn_profiler_start(void);

/* Tells the profiler thread to stop once it has sent what is queued. */
void vorn_profiler_terminate(void);

/* Waits for this process's profiler thread to end (after
 * vorn_profiler_terminate); nothing when this process has none. */
void vorn_profiler_join(void);

/* The clock: one thread per process, armed by a request and disarmed at its
 * end. While armed it calls `on_tick(arg, 1)` once per interval, from the
 * clock thread, keeping the average period at the interval even when a wait
 * overruns, and `on_tick(arg, 0)` about a millisecond after a retry was asked
 * for. `on_tick` runs under the clock's lock: once disarm returns it runs no
 * more. A forked child gets its own clock thread at its first arm. */
typedef void (*vorn_profiler_tick_fn)(void *arg, int is_tick);
int vorn_profiler_clock_arm(long interval_us, vorn_profiler_tick_fn on_tick, void *arg);
void vorn_profiler_clock_disarm(void);
/* Asks for one more call soon (a tick could not be used yet); nothing when
 * the clock is not armed. Any thread. */
void vorn_profiler_clock_retry(void);
/* Ends this process's clock thread (module shut-down). */
void vorn_profiler_clock_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_PROFILER_H */
