/* The profiler thread's steps, exposed for the tests. Everything here runs on
 * the profiler thread only (or on a test's own thread). */
#ifndef VORN_PROFILER_PRIVATE_H
#define VORN_PROFILER_PRIVATE_H

#include <cstddef>

#include "vorn/profiler.h"

/* The snapshots of the request being profiled, in arrival order. */
struct vorn_profiler_context_queue {
    vorn_profiler_snapshot *entries[VORN_PROFILER_QUEUE_CAPACITY];
    int count;
};

/* Where finished events go: vorn_raw_send in production. */
using vorn_profiler_sink = int (*)(void *arg, int channel, const char *data, size_t length);

/* A zero-filled snapshot stamped with the time and the calling thread. */
vorn_profiler_snapshot *_vorn_profiler_new_snapshot(unsigned char kind, int tick, const vorn_metadata_t *context);
void _vorn_profiler_free_frame(vorn_profiler_frame *frame);

void _vorn_profiler_hash_snapshot(vorn_profiler_snapshot *snapshot);

/* Takes ownership of `snapshot`; returns `queue` when the snapshot was a
 * marker (the request's span is complete), else nullptr. */
vorn_profiler_context_queue *_vorn_profiler_assign_snapshot(vorn_profiler_context_queue *queue,
                                                            vorn_profiler_snapshot *snapshot);

void _vorn_profiler_optimize_span(vorn_profiler_context_queue *queue);
void _vorn_profiler_adjust_timestamp(vorn_profiler_context_queue *queue, vorn_profiler_snapshot *marker, int interval);
void _vorn_profiler_send_span(vorn_profiler_context_queue *queue, vorn_profiler_snapshot *marker,
                              vorn_profiler_sink sink, void *sink_arg);

/* Optimises, adjusts, sends and frees the queue's span (the marker last);
 * leaves the queue empty. */
void _vorn_profiler_process_span(vorn_profiler_context_queue *queue, vorn_profiler_sink sink, void *sink_arg);

#endif /* VORN_PROFILER_PRIVATE_H */
