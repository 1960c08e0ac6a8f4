// Trace events as the OTLP export reads them, and the spans it makes of them.
// Both are plain values: the span assembler turns the first into the second
// and the encoders write the second; none of them does any I/O.
#ifndef CORVATIDE_COLLECTOR_OTLP_SPAN_H
#define CORVATIDE_COLLECTOR_OTLP_SPAN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvatide::collector::otlp {

// An attribute value, in the types OTLP's AnyValue offers. Embedded BSON
// documents and arrays arrive as their JSON text (a string).
struct Value {
    enum Type { kString, kBool, kInt, kDouble, kBytes };
    Type type = kString;
    std::string text;  // kString and kBytes
    int64_t integer = 0;
    double number = 0;
    bool flag = false;

    static Value of_string(std::string s) {
        Value v;
        v.text = std::move(s);
        return v;
    }
    static Value of_int(int64_t i) {
        Value v;
        v.type = kInt;
        v.integer = i;
        return v;
    }
    static Value of_bool(bool b) {
        Value v;
        v.type = kBool;
        v.flag = b;
        return v;
    }
    static Value of_double(double d) {
        Value v;
        v.type = kDouble;
        v.number = d;
        return v;
    }
    static Value of_bytes(std::string b) {
        Value v;
        v.type = kBytes;
        v.text = std::move(b);
        return v;
    }
    bool operator==(const Value &o) const {
        return type == o.type && text == o.text && integer == o.integer && flag == o.flag &&
               (number == o.number || (number != number && o.number != o.number));
    }
};

using Attribute = std::pair<std::string, Value>;
using Attributes = std::vector<Attribute>;

// Sets `key` (replacing an earlier value in place, so the first position wins).
void set_attribute(Attributes &attributes, const std::string &key, Value value);
// The value of `key`, or null.
const Value *find_attribute(const Attributes &attributes, const std::string &key);

// One trace event, its structural keys taken apart. Op ids are kept as the
// big-endian number of their bytes (8 bytes, or 4 for short ids).
struct Event {
    std::string label;  // "entry", "exit", "info", "error", ...
    std::string layer;
    std::array<uint8_t, 20> task_id{};
    size_t task_len = 0;
    uint64_t op_id = 0;
    std::vector<uint64_t> edges;  // in document order
    int64_t timestamp_us = 0;     // 0: the event had none
    std::string hostname;         // "Hostname"
    std::string service_name;     // "SN"
    Attributes attributes;        // every other key, in document order
};

// Reads a BSON event document. The bytes come from the network: every length
// is checked. False (with `error`) when the document is not a usable event
// (no valid "X-Trace").
bool read_event(const uint8_t *data, size_t len, Event &event, std::string &error);

enum SpanKind { kKindUnspecified = 0, kKindInternal = 1, kKindServer = 2, kKindClient = 3 };
enum StatusCode { kStatusUnset = 0, kStatusOk = 1, kStatusError = 2 };

struct SpanEvent {
    uint64_t time_unix_nano = 0;
    std::string name;
    Attributes attributes;
};

struct Span {
    std::array<uint8_t, 16> trace_id{};
    uint64_t span_id = 0;
    uint64_t parent_span_id = 0;  // 0: none
    std::string name;
    SpanKind kind = kKindInternal;
    uint64_t start_unix_nano = 0;
    uint64_t end_unix_nano = 0;
    Attributes attributes;
    std::vector<SpanEvent> events;
    StatusCode status = kStatusUnset;
    std::string status_message;
    // Resource attributes.
    std::string service_name;
    std::string host_name;
};

// 8 big-endian bytes of an op id.
std::array<uint8_t, 8> id_bytes(uint64_t id);
// Upper- or lower-case hexadecimal of bytes.
std::string hex(const uint8_t *data, size_t len, bool upper = false);

}  // namespace corvatide::collector::otlp

#endif
