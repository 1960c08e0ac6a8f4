// A request's profiling span, from assigned snapshots to the events sent:
// the stack ring, hashing, de-duplication, timestamp adjustment and the
// event format, read back through the dump tool's decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dump/bson_json.h"
#include "profiler/profiler_fixture.h"
#include "profiler/profiler_private.h"

namespace {

// Sampling interval in microseconds; the entry event reports it divided by 1000, so 20000 shows as
// "Interval":20.
constexpr int kInterval = 20000;
// Base timestamp in microseconds; every sample and marker offset is added to it.
constexpr int64_t kStart = 1700000000000000;

// Collects each event the span sends, decoded to JSON, in the order sent.
struct Sink {
    std::vector<std::string> json;
    // `arg` is the Sink passed to _vorn_profiler_process_span; every event must arrive on channel
    // 2 and must decode, or the test fails with the decoder's error.
    static int send(void *arg, int channel, const char *data, size_t length) {
        EXPECT_EQ(channel, 2);
        std::string out, error;
        EXPECT_TRUE(corvatide::dump::document_to_json(reinterpret_cast<const uint8_t *>(data), length, out, error))
            << error;
        static_cast<Sink *>(arg)->json.push_back(out);
        // Returning the full length reports the whole event as written.
        return static_cast<int>(length);
    }
};

// A sample of `stack` (outermost first) at `tick`, `offset` µs after kStart.
vorn_profiler_snapshot *sample(const std::vector<const char *> &stack, int tick, int64_t offset,
                               const vorn_metadata_t &context) {
    // Starts null; the first add_snapshot_frame call fills it in, which the ASSERT_NE in the first
    // test relies on.
    vorn_profiler_snapshot *s = nullptr;
    for (size_t at = stack.size(); at > 0; at--) {
        vorn_profiler_add_snapshot_frame(&s, tick, stack[at - 1], nullptr, "/app/x.php", static_cast<int>(at),
                                         VORN_PROFILER_FRAME_USER);
    }
    s->timestamp = kStart + offset;
    // The copied context is what assignment matches against the span's task id.
    vorn_metadata_copy(&s->context, &context);
    return s;
}

// A marker ends a request's span and carries that request's tick, end time and interval.
vorn_profiler_snapshot *marker(int tick, int64_t offset, const vorn_metadata_t &context, int interval = kInterval) {
    vorn_profiler_snapshot *m = _vorn_profiler_new_snapshot(VORN_PROFILER_MARKER, tick, &context);
    m->timestamp = kStart + offset;
    m->interval = interval;
    return m;
}

// Owns one request's queue. The destructor frees whatever a test leaves in it.
struct Span {
    vorn_profiler_context_queue queue = {};
    vorn_metadata_t context = request_context(7);
    Sink sink;

    ~Span() {
        for (int k = 0; k < queue.count; k++) vorn_profiler_snapshot_free(queue.entries[k]);
    }
    void add(vorn_profiler_snapshot *s) { _vorn_profiler_assign_snapshot(&queue, s); }
    // Appends the end marker, which must be accepted into this queue, then sends the whole span to
    // the sink and expects the queue emptied.
    void finish(int tick, int64_t offset, int interval = kInterval) {
        ASSERT_EQ(_vorn_profiler_assign_snapshot(&queue, marker(tick, offset, context, interval)), &queue);
        _vorn_profiler_process_span(&queue, Sink::send, &sink);
        EXPECT_EQ(queue.count, 0);
    }
};

bool has(const std::string &json, const std::string &part) {
    return json.find(part) != std::string::npos;
}

}  // namespace

// Frames f204 down to f0 go in innermost first, so the ring drops the five innermost (f204 to
// f200). frames_count still counts all 205.
TEST(ProfilerSnapshot, KeepsTheOutermostTwoHundredFrames) {
    vorn_profiler_snapshot *s = nullptr;
    // Innermost first, as the request thread walks its stack.
    for (int depth = 204; depth >= 0; depth--) {
        std::string name = "f" + std::to_string(depth);
        vorn_profiler_add_snapshot_frame(&s, 1, name.c_str(), nullptr, nullptr, 0, VORN_PROFILER_FRAME_INTERNAL);
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frames_count, 205);
    // Occupancy is taken modulo capacity because tail may have wrapped below head.
    EXPECT_EQ((s->tail - s->head + s->capacity) % s->capacity, 200);
    EXPECT_STREQ(s->frames[s->head]->function, "f199") << "innermost kept";
    EXPECT_STREQ(s->frames[(s->tail - 1 + s->capacity) % s->capacity]->function, "f0") << "outermost kept";
    vorn_profiler_snapshot_free(s);
}

// The hash starts at 5381 and, from the outermost frame inward, takes each byte of function and
// class, then the line, as h*33+x. Each frame keeps the running value, and the snapshot's hash is
// the innermost frame's.
TEST(ProfilerSnapshot, HashesFromTheOutermostFrame) {
    vorn_profiler_snapshot *s = nullptr;
    vorn_profiler_add_snapshot_frame(&s, 1, "b", nullptr, nullptr, 0, VORN_PROFILER_FRAME_INTERNAL);
    vorn_profiler_add_snapshot_frame(&s, 1, "a", "K", nullptr, 3, VORN_PROFILER_FRAME_USER);
    vorn_profiler_add_snapshot_frame(&s, 1, "\xe9", nullptr, nullptr, 0, VORN_PROFILER_FRAME_INTERNAL);
    _vorn_profiler_hash_snapshot(s);
    // Outermost "\xe9" (signed: -23), then "a", "K", line 3, then "b".
    uint64_t h = 5381;
    // uint64_t arithmetic wraps, so adding the cast -23 subtracts 23.
    h = h * 33 + static_cast<uint64_t>(-23);
    EXPECT_EQ(s->frames[2]->hash, h);
    h = ((h * 33 + 'a') * 33 + 'K') * 33 + 3;
    EXPECT_EQ(s->frames[1]->hash, h);
    h = h * 33 + 'b';
    EXPECT_EQ(s->frames[0]->hash, h);
    EXPECT_EQ(s->hash, h);
    vorn_profiler_snapshot_free(s);

    // With no frames the hash stays at its seed.
    vorn_profiler_snapshot *empty = _vorn_profiler_new_snapshot(VORN_PROFILER_SAMPLE, 1, nullptr);
    _vorn_profiler_hash_snapshot(empty);
    EXPECT_EQ(empty->hash, 5381u);
    vorn_profiler_snapshot_free(empty);
}

// Four equal samples at offsets 0, 20000, 40000 and 60000, ended at tick 4. This yields three
// events: entry, one info holding the stack, and exit.
TEST(ProfilerSpan, AnUnchangingStackIsOneInfoWithTheSkippedTicksOmitted) {
    Span span;
    for (int tick = 1; tick <= 4; tick++)
        span.add(sample({"main", "work"}, tick, (tick - 1) * kInterval, span.context));
    span.finish(4, 4 * kInterval);
    ASSERT_EQ(span.sink.json.size(), 3u);
    const std::string &entry = span.sink.json[0];
    EXPECT_TRUE(has(entry, "\"Label\":\"entry\",\"Spec\":\"profiling\",\"Language\":\"PHP\",\"Interval\":20")) << entry;
    EXPECT_TRUE(has(entry, "\"Timestamp_u\":" + std::to_string(kStart))) << entry;
    // The entry is the first event of the chain, so it has no parent edge.
    EXPECT_FALSE(has(entry, "\"Edge\"")) << entry;
    const std::string &info = span.sink.json[1];
    EXPECT_TRUE(has(info,
                    "\"FramesCount\":2,\"FramesExited\":0,\"NewFrames\":["
                    "{\"M\":\"work\",\"F\":\"/app/x.php\",\"L\":2},{\"M\":\"main\",\"F\":\"/app/x.php\",\"L\":1}]"))
        << info;
    const std::string &exit = span.sink.json[2];
    // Ticks 2 to 4 repeat tick 1's stack and are folded into it; the marker
    // (tick 4) lists the ticks between them as omitted.
    EXPECT_TRUE(has(exit, "\"SnapshotsOmitted\":[" + std::to_string(kStart + kInterval) + "," +
                              std::to_string(kStart + 2 * kInterval) + "]"))
        << exit;
    EXPECT_TRUE(has(exit, "\"Edge\"")) << exit;
}

// Events are: entry, info for main/work, info adding inner, info for main/other, exit. That is
// five in all.
TEST(ProfilerSpan, ADeeperStackCarriesOnlyItsNewFrame) {
    Span span;
    span.add(sample({"main", "work"}, 1, 0, span.context));
    span.add(sample({"main", "work", "inner"}, 2, kInterval, span.context));
    span.add(sample({"main", "other"}, 3, 2 * kInterval, span.context));
    span.finish(3, 3 * kInterval);
    ASSERT_EQ(span.sink.json.size(), 5u);
    EXPECT_TRUE(has(span.sink.json[2], "\"FramesCount\":3,\"FramesExited\":0,\"NewFrames\":[{\"M\":\"inner\","))
        << span.sink.json[2];
    // Leaving main/work/inner for main/other exits two frames (inner and work). Only "other" is
    // new; "main" is shared and not resent.
    EXPECT_TRUE(has(span.sink.json[3], "\"FramesCount\":2,\"FramesExited\":2,\"NewFrames\":[{\"M\":\"other\","))
        << span.sink.json[3];
    EXPECT_FALSE(has(span.sink.json[3], "\"M\":\"main\"")) << span.sink.json[3];
}

TEST(ProfilerSpan, EventsChainFromTheRequestContext) {
    Span span;
    span.add(sample({"main"}, 1, 0, span.context));
    span.finish(2, kInterval);
    ASSERT_EQ(span.sink.json.size(), 3u);
    char text[VORN_MAX_METADATA_STR_LEN];
    vorn_metadata_tostr(&span.context, text, sizeof(text));
    // The 16 characters from offset 42 of the context string; the loop below reads the same slice
    // from each event's X-Trace.
    std::string op(text + 42, 16);
    EXPECT_TRUE(has(span.sink.json[0], "\"SpanRef\":\"" + op + "\"")) << span.sink.json[0];
    EXPECT_TRUE(has(span.sink.json[1], "\"ContextOpID\":\"" + op + "\"")) << span.sink.json[1];
    // Each event's edge is the op id of the one before it.
    for (size_t k = 1; k < span.sink.json.size(); k++) {
        std::string before = span.sink.json[k - 1];
        // 11 is the length of "X-Trace":" so `at` lands on the first character of the value.
        size_t at = before.find("\"X-Trace\":\"") + 11;
        std::string parent_op = before.substr(at + 42, 16);
        EXPECT_TRUE(has(span.sink.json[k], "\"Edge\":\"" + parent_op + "\"")) << span.sink.json[k];
    }
}

// A marker alone, with no samples queued, sends no events.
TEST(ProfilerSpan, NothingIsSentWithoutSamples) {
    Span span;
    span.finish(5, 5 * kInterval);
    EXPECT_TRUE(span.sink.json.empty());
}

TEST(ProfilerSpan, IntervalIsInMilliseconds) {
    for (int interval : {20000, 25000, 1000000}) {
        Span span;
        span.add(sample({"main"}, 1, 0, span.context));
        // The marker sits exactly one interval after the sample. 25000 reports 25 and 1000000
        // reports 1000.
        span.finish(2, interval, interval);
        ASSERT_FALSE(span.sink.json.empty());
        EXPECT_TRUE(has(span.sink.json[0], "\"Interval\":" + std::to_string(interval / 1000) + ","))
            << span.sink.json[0];
    }
}

TEST(ProfilerSpan, SamplesOfAnotherRequestAreDropped) {
    Span span;
    span.add(sample({"main"}, 1, 0, span.context));
    vorn_metadata_t other = request_context(8);
    // A task id starting with 8 against the span's 7 is refused: nullptr comes back and the queue
    // keeps its one sample.
    EXPECT_EQ(_vorn_profiler_assign_snapshot(&span.queue, sample({"stray"}, 2, kInterval, other)), nullptr);
    EXPECT_EQ(span.queue.count, 1);
}

// A script that replaces its context before the first sample leaves samples
// under a task id its end marker does not carry. The marker still ends them:
// held on, they would turn away every later request of the process.
TEST(ProfilerSpan, AMarkerEndsItsThreadsSamplesOfAReplacedContext) {
    Span span;
    span.add(sample({"main"}, 1, 0, request_context(8)));
    // The marker carries task id 7 while the queued sample has 8, yet the queue still accepts it.
    EXPECT_EQ(_vorn_profiler_assign_snapshot(&span.queue, marker(2, kInterval, span.context)), &span.queue);
    _vorn_profiler_process_span(&span.queue, Sink::send, &span.sink);
    EXPECT_EQ(span.queue.count, 0);
    EXPECT_TRUE(span.sink.json.empty()) << "the samples belong to no context the span could name";

    // The next request's samples are accepted after that, so the queue was not left holding the
    // stray ones.
    span.add(sample({"next"}, 1, 0, span.context));
    span.finish(2, kInterval);
    EXPECT_EQ(span.sink.json.size(), 3u);
}

TEST(ProfilerSpan, TheThreeThousandthSampleFillsTheListAndOnlyTheMarkerFollows) {
    Span span;
    // Alternating stacks, so none is folded into the one before it.
    for (int tick = 1; tick <= 3005; tick++) {
        // Offsets use int64_t because 3005 * 20000 is near the int limit once the later arithmetic
        // is applied.
        span.add(sample({"main", tick % 2 ? "odd" : "even"}, tick, (tick - 1) * int64_t{kInterval}, span.context));
    }
    // Samples 3001 to 3005 are not kept; the 3000th is marked as filling the list.
    ASSERT_EQ(span.queue.count, 3000);
    EXPECT_EQ(span.queue.entries[2999]->kind, VORN_PROFILER_SAMPLE_FILLED);
    span.finish(3006, 3006 * int64_t{kInterval});
    // Entry, 3000 info events and exit.
    ASSERT_EQ(span.sink.json.size(), 3002u);
    EXPECT_FALSE(has(span.sink.json.back(), "SnapshotsOmitted")) << "the list ends at the filling sample";
}

// Tick t is due at (t-1)*kInterval, so tick 3 is due at 40000 with a tolerance of 10000. 50000
// stays, 50001 moves back to 40000, and 20000 moves forward to 40000.
TEST(ProfilerSpan, TimestampsFollowTheTicks) {
    struct Case {
        const char *name;
        int64_t offset_of_tick3;
        int64_t expected_offset;
    } cases[] = {
        {"within half an interval stays", 2 * kInterval + kInterval / 2, 2 * kInterval + kInterval / 2},
        {"late by more than half an interval moves to its tick", 2 * kInterval + kInterval / 2 + 1, 2 * kInterval},
        {"early moves as well", kInterval, 2 * kInterval},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A bare queue is used because no sink is needed; the loop frees its entries itself.
        vorn_profiler_context_queue queue = {};
        vorn_metadata_t context = request_context(7);
        _vorn_profiler_assign_snapshot(&queue, sample({"a"}, 1, 0, context));
        _vorn_profiler_assign_snapshot(&queue, sample({"b"}, 3, c.offset_of_tick3, context));
        vorn_profiler_snapshot *m = marker(3, 10 * kInterval, context);
        _vorn_profiler_adjust_timestamp(&queue, m, kInterval);
        EXPECT_EQ(queue.entries[1]->timestamp, kStart + c.expected_offset);
        // The marker's tick moves past the last sample's, and it ends at most
        // one interval after it.
        EXPECT_EQ(m->tick, 4);
        // Marker offset 200000 is pulled back to one interval past the adjusted sample, for
        // example 40000 + 20000.
        EXPECT_EQ(m->timestamp, kStart + c.expected_offset + kInterval);
        vorn_profiler_snapshot_free(m);
        for (int k = 0; k < queue.count; k++) vorn_profiler_snapshot_free(queue.entries[k]);
    }
}
