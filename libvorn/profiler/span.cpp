// One request's profiling span: the snapshots of the request, grouped on the
// profiler thread, stripped of repetition and sent as entry, info and exit
// events on the profiling channel. Profiler thread only.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profiler/profiler_private.h"
#include "vorn/bson.h"
#include "vorn/event.h"
#include "vorn/reporter.h"

namespace {

// Frames held in the ring, allowing for wrap: capacity 8, head 6 and tail 2 give (2 - 6 + 8) % 8 =
// 4.
int frame_count(const vorn_profiler_snapshot *s) {
    return (s->tail - s->head + s->capacity) % s->capacity;
}

int prev_index(const vorn_profiler_snapshot *s, int at) {
    return (at - 1 + s->capacity) % s->capacity;
}

// Two snapshots belong to one request when the first four bytes of their contexts' ids match.
bool same_request(const vorn_profiler_snapshot *a, const vorn_profiler_snapshot *b) {
    return std::memcmp(a->context.ids, b->context.ids, 4) == 0;
}

// The op id of a context in hexadecimal: characters 42 to 57 of its text.
std::string op_id_text(const vorn_metadata_t *context) {
    char text[VORN_MAX_METADATA_STR_LEN] = {0};
    vorn_metadata_tostr(context, text, sizeof(text));
    // A text too short to hold the op id gives an empty string, so SpanRef or ContextOpID is sent
    // empty instead of being read past the text's end.
    if (std::strlen(text) < 58) return std::string();
    return std::string(text + 42, 16);
}

// Lists the expected time of each tick skipped between two kept snapshots, keyed from "1":
// previous tick 3 at 1000, current tick 6 at 4000 and interval 1000 give 2000 and 3000. Nothing is
// added when the previous tick is not positive or the ticks are adjacent, and a time at or past
// current_ts is left out.
void append_omitted(vorn_bson_buffer *b, int current_tick, int previous_tick, int64_t previous_ts, int64_t current_ts,
                    int interval) {
    if (previous_tick <= 0 || current_tick - previous_tick <= 1) return;
    vorn_bson_append_start_array(b, "SnapshotsOmitted");
    for (int n = 1; n <= current_tick - previous_tick - 1; n++) {
        int64_t at = previous_ts + static_cast<int64_t>(n) * interval;
        if (at >= current_ts) continue;
        vorn_bson_append_long(b, std::to_string(n).c_str(), at);
    }
    vorn_bson_append_finish_object(b);
}

// Only frames still held are listed, so after _vorn_profiler_optimize_span a snapshot sends just
// the frames it does not share with the one before it; file and line go out for user frames only.
void append_frames(vorn_bson_buffer *b, const vorn_profiler_snapshot *s) {
    vorn_bson_append_start_array(b, "NewFrames");
    int key = 0;
    for (int at = s->head; at != s->tail; at = (at + 1) % s->capacity) {
        const vorn_profiler_frame *frame = s->frames[at];
        vorn_bson_append_start_object(b, std::to_string(key++).c_str());
        if (frame->class_name) vorn_bson_append_string(b, "C", frame->class_name);
        if (frame->function) vorn_bson_append_string(b, "M", frame->function);
        if (frame->kind == VORN_PROFILER_FRAME_USER) {
            if (frame->file) vorn_bson_append_string(b, "F", frame->file);
            if (frame->line != 0) vorn_bson_append_int(b, "L", frame->line);
        }
        vorn_bson_append_finish_object(b);
    }
    vorn_bson_append_finish_object(b);
}

// Finishes `evt`, hands it to the sink, moves the running parent to it.
void finish(vorn_event_t *evt, vorn_metadata_t *parent, vorn_profiler_sink sink, void *sink_arg) {
    // Copying the event's metadata into `parent` first makes the next event start from it and put
    // its edge on it, which chains entry, infos and exit in order; the event is destroyed even
    // when no document came out and nothing was sent.
    vorn_metadata_copy(parent, &evt->metadata);
    char *document = vorn_bson_buffer_finish(&evt->buffer);
    if (document)
        sink(sink_arg, VORN_CHANNEL_PROFILING, document, static_cast<size_t>(vorn_bson_size_from_buffer(document)));
    vorn_event_destroy(evt);
}

}  // namespace

vorn_profiler_context_queue *_vorn_profiler_assign_snapshot(vorn_profiler_context_queue *queue,
                                                            vorn_profiler_snapshot *snapshot) {
    // The first entry names the request being collected. An empty queue takes any snapshot, and a
    // snapshot of another request is dropped unless it is a marker from the same thread.
    if (queue->count > 0 && !same_request(snapshot, queue->entries[0])) {
        // A thread runs one request at a time and queues its marker last, so
        // a marker from the thread of the queued samples ends them even when
        // the script replaced its context before they were taken. Kept, they
        // would wait for a marker that never comes and turn away every later
        // request; they name no context of the request's span, so they go.
        if (snapshot->kind != VORN_PROFILER_MARKER || snapshot->tid != queue->entries[0]->tid) {
            vorn_profiler_snapshot_free(snapshot);
            return nullptr;
        }
        for (int k = 0; k < queue->count; k++) {
            vorn_profiler_snapshot_free(queue->entries[k]);
            queue->entries[k] = nullptr;
        }
        queue->count = 0;
    }
    // The last slot is kept for the marker, so once count + 1 reaches capacity only a marker is
    // stored. Samples are hashed on arrival, and the sample that takes the last free sample slot
    // (with capacity 100, the 99th entry) becomes SAMPLE_FILLED.
    if (queue->count + 1 == VORN_PROFILER_QUEUE_CAPACITY) {
        if (snapshot->kind != VORN_PROFILER_MARKER) {
            vorn_profiler_snapshot_free(snapshot);
            return nullptr;
        }
    } else if (snapshot->kind == VORN_PROFILER_SAMPLE) {
        _vorn_profiler_hash_snapshot(snapshot);
        if ((queue->count + 1) % (VORN_PROFILER_QUEUE_CAPACITY - 1) == 0) snapshot->kind = VORN_PROFILER_SAMPLE_FILLED;
    }
    queue->entries[queue->count++] = snapshot;
    return snapshot->kind == VORN_PROFILER_MARKER ? queue : nullptr;
}

void _vorn_profiler_optimize_span(vorn_profiler_context_queue *queue) {
    // Walks from the last entry down, so each entry is compared with a predecessor that has not
    // yet been trimmed. An entry with its predecessor's hash is removed unless it is
    // SAMPLE_FILLED, and its tick then shows as omitted. Otherwise the frames of `cur` whose
    // cumulative hashes match from the tail are freed, which leaves only its new frames: a prev of
    // 3 frames with 2 matching gives frames_exited 3 - 2 = 1. Entry 0 keeps every frame.
    for (int i = queue->count - 1; i >= 1; i--) {
        vorn_profiler_snapshot *cur = queue->entries[i];
        vorn_profiler_snapshot *prev = queue->entries[i - 1];
        if (cur->hash == prev->hash && cur->kind != VORN_PROFILER_SAMPLE_FILLED) {
            vorn_profiler_snapshot_free(cur);
            std::memmove(&queue->entries[i], &queue->entries[i + 1],
                         sizeof(queue->entries[0]) * static_cast<size_t>(queue->count - i - 1));
            queue->count--;
            queue->entries[queue->count] = nullptr;
            continue;
        }
        int cur_left = frame_count(cur);
        int prev_left = frame_count(prev);
        int cur_at = cur->tail;
        int prev_at = prev->tail;
        int matched = 0;
        while (cur_left > 0 && prev_left > 0) {
            int c = prev_index(cur, cur_at);
            int p = prev_index(prev, prev_at);
            if (cur->frames[c]->hash != prev->frames[p]->hash) break;
            _vorn_profiler_free_frame(cur->frames[c]);
            cur->frames[c] = nullptr;
            cur_at = c;
            prev_at = p;
            cur_left--;
            prev_left--;
            matched++;
        }
        cur->frames_exited = frame_count(prev) - matched;
        cur->tail = cur_at;
    }
}

void _vorn_profiler_adjust_timestamp(vorn_profiler_context_queue *queue, vorn_profiler_snapshot *marker, int interval) {
    if (queue->count == 0) return;
    vorn_profiler_snapshot *first = queue->entries[0];
    vorn_profiler_snapshot *last = queue->entries[queue->count - 1];
    if (last->timestamp > marker->timestamp) last->timestamp = marker->timestamp;
    // Snaps a snapshot to first->timestamp + (tick - 1) * interval when it is off by more than
    // half an interval: with first at 1000000, interval 10000 and tick 4 the expected time is
    // 1030000, so 1036000 moves there and 1033000 stays.
    for (int k = 1; k < queue->count; k++) {
        vorn_profiler_snapshot *s = queue->entries[k];
        int64_t expected = first->timestamp + static_cast<int64_t>(s->tick - 1) * interval;
        int32_t difference = static_cast<int32_t>(static_cast<uint32_t>(expected - s->timestamp));
        if (std::llabs(static_cast<long long>(difference)) > interval / 2) s->timestamp = expected;
    }
    // After a SAMPLE_FILLED last, later ticks were dropped at the full queue, so the marker is
    // left as it is.
    if (last->kind == VORN_PROFILER_SAMPLE_FILLED) return;
    // A marker on the last sample's tick moves one tick on, and its time is capped at last's time
    // plus one interval per tick between them: last tick 5 at 100000, marker tick 7 and interval
    // 10000 cap the marker at 120000.
    if (marker->tick == last->tick) marker->tick++;
    int64_t span = static_cast<int64_t>(marker->tick - last->tick) * interval;
    if (marker->timestamp - last->timestamp > span) marker->timestamp = last->timestamp + span;
}

void _vorn_profiler_send_span(vorn_profiler_context_queue *queue, vorn_profiler_snapshot *marker,
                              vorn_profiler_sink sink, void *sink_arg) {
    if (queue->count == 0) return;
    const int interval = marker->interval;
    vorn_metadata_t parent;
    vorn_metadata_copy(&parent, &marker->context);
    const vorn_profiler_snapshot *first = queue->entries[0];

    vorn_event_t evt;
    // A failing init stops the span here. Events already given to the sink stay sent, and the
    // caller still frees the queue.
    if (vorn_event_init(&evt, &parent, nullptr) != 0) return;
    vorn_event_add_info(&evt, "Label", "entry");
    vorn_event_add_info(&evt, "Spec", "profiling");
    vorn_event_add_info(&evt, "Language", "PHP");
    // `interval` is added to microsecond timestamps, so dividing it by 1000 reports it in
    // milliseconds.
    vorn_event_add_info_int64(&evt, "Interval", interval / 1000);
    // SpanRef comes from the first snapshot's context, not from the marker's.
    vorn_event_add_info(&evt, "SpanRef", op_id_text(&first->context).c_str());
    vorn_event_add_info(&evt, "SN", marker->service);
    vorn_event_add_info_int64(&evt, "Timestamp_u", first->timestamp);
    finish(&evt, &parent, sink, sink_arg);

    const int64_t pid = static_cast<int64_t>(getpid());
    for (int k = 0; k < queue->count; k++) {
        const vorn_profiler_snapshot *s = queue->entries[k];
        if (vorn_event_init(&evt, &parent, nullptr) != 0) return;
        vorn_event_add_info(&evt, "Label", "info");
        vorn_event_add_info(&evt, "Spec", "profiling");
        vorn_event_add_info_int64(&evt, "PID", pid);
        vorn_event_add_info_int64(&evt, "TID", s->tid);
        vorn_event_add_info_int64(&evt, "Timestamp_u", s->timestamp);
        vorn_event_add_info_int64(&evt, "FramesCount", s->frames_count);
        vorn_event_add_info_int64(&evt, "FramesExited", s->frames_exited);
        if (k > 0) {
            const vorn_profiler_snapshot *prev = queue->entries[k - 1];
            append_omitted(&evt.buffer, s->tick, prev->tick, prev->timestamp, s->timestamp, interval);
        }
        append_frames(&evt.buffer, s);
        vorn_event_add_info(&evt, "ContextOpID", op_id_text(&s->context).c_str());
        vorn_event_add_info(&evt, "SN", marker->service);
        vorn_event_add_edge(&evt, &parent);
        finish(&evt, &parent, sink, sink_arg);
    }

    const vorn_profiler_snapshot *last = queue->entries[queue->count - 1];
    if (vorn_event_init(&evt, &parent, nullptr) != 0) return;
    vorn_event_add_info(&evt, "Label", "exit");
    vorn_event_add_info(&evt, "Spec", "profiling");
    // Ticks after a SAMPLE_FILLED last were dropped rather than repeated, so none of them are
    // listed as omitted.
    if (last->kind != VORN_PROFILER_SAMPLE_FILLED) {
        append_omitted(&evt.buffer, marker->tick, last->tick, last->timestamp, marker->timestamp, interval);
    }
    vorn_event_add_info(&evt, "SN", marker->service);
    vorn_event_add_edge(&evt, &parent);
    vorn_event_add_info_int64(&evt, "Timestamp_u", marker->timestamp);
    finish(&evt, &parent, sink, sink_arg);
}

void _vorn_profiler_process_span(vorn_profiler_context_queue *queue, vorn_profiler_sink sink, void *sink_arg) {
    if (queue->count == 0) return;
    // The marker is the newest entry when _vorn_profiler_assign_snapshot has just returned the
    // queue. It is taken out so the helpers see only samples, and it is freed last because
    // _vorn_profiler_send_span reads its context, service and interval. A queue that holds only
    // the marker sends nothing.
    vorn_profiler_snapshot *marker = queue->entries[--queue->count];
    queue->entries[queue->count] = nullptr;
    if (queue->count > 0) {
        _vorn_profiler_optimize_span(queue);
        _vorn_profiler_adjust_timestamp(queue, marker, marker->interval);
        _vorn_profiler_send_span(queue, marker, sink, sink_arg);
        for (int k = 0; k < queue->count; k++) {
            vorn_profiler_snapshot_free(queue->entries[k]);
            queue->entries[k] = nullptr;
        }
        queue->count = 0;
    }
    vorn_profiler_snapshot_free(marker);
}
