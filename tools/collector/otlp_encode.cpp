/*
 * Turns assembled spans into an OTLP trace export request, either as hand-built protobuf bytes or
 * as JSON text, and reads the partial-success part of the backend's answer. Both encoders first
 * group span indexes by service and host with group_by_resource, then emit one resource entry per
 * group holding a single scope entry and that group's spans. The protobuf side nests messages by
 * building each one in its own string and wrapping it as a length-delimited field, and its strings
 * pass through valid_utf8 first. The decoders use a small tag reader for protobuf and plain text
 * searches for JSON.
 */
#include "otlp_encode.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "json_text.h"

namespace corvatide::collector::otlp {

namespace {

// --- protobuf writing ---------------------------------------------------

enum WireType { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Base-128 varint, low seven bits first, with the high bit marking that more bytes follow; 300
// becomes the two bytes 0xAC 0x02, and any value below 128 is a single byte.
void put_varint(std::string &out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// The field key is the field number shifted left three bits, or'ed with the wire type; field 1
// length-delimited gives 0x0A.
void put_tag(std::string &out, int field, WireType type) {
    put_varint(out, uint64_t(field) << 3 | type);
}

void put_fixed64(std::string &out, int field, uint64_t v) {
    put_tag(out, field, kFixed64);
    for (int i = 0; i < 8; i++, v >>= 8) out += static_cast<char>(v & 0xFF);
}

// The length prefix is the byte count as a varint, so a reader can skip the field without knowing
// what it holds.
void put_bytes(std::string &out, int field, const void *data, size_t len) {
    put_tag(out, field, kLen);
    put_varint(out, len);
    out.append(static_cast<const char *>(data), len);
}

void put_string(std::string &out, int field, const std::string &s) {
    // Protobuf string fields must be UTF-8, so invalid bytes are replaced here; bytes fields
    // written with put_bytes keep their content as it is.
    const std::string valid = valid_utf8(s);
    put_bytes(out, field, valid.data(), valid.size());
}

// Nested messages are written as already-encoded bytes, so each level is built in its own string
// first and wrapped afterwards, bottom-up.
void put_message(std::string &out, int field, const std::string &body) {
    put_bytes(out, field, body.data(), body.size());
}

// AnyValue: string 1, bool 2, int 3, double 4, bytes 7.
std::string any_value(const Value &v) {
    std::string out;
    switch (v.type) {
        case Value::kString:
            put_string(out, 1, v.text);
            break;
        case Value::kBool:
            put_tag(out, 2, kVarint);
            put_varint(out, v.flag ? 1 : 0);
            break;
        case Value::kInt:
            put_tag(out, 3, kVarint);
            // A negative integer is cast to its two's-complement bits and so takes ten varint
            // bytes, as int64 does in protobuf.
            put_varint(out, static_cast<uint64_t>(v.integer));
            break;
        case Value::kDouble: {
            uint64_t bits;
            // The double's bits are copied as they are and sent as fixed64, so NaN and infinities
            // pass through unchanged.
            std::memcpy(&bits, &v.number, 8);
            put_fixed64(out, 4, bits);
            break;
        }
        case Value::kBytes:
            put_bytes(out, 7, v.text.data(), v.text.size());
            break;
    }
    return out;
}

// KeyValue: key 1, value 2.
void put_attributes(std::string &out, int field, const Attributes &attributes) {
    // Each attribute becomes one KeyValue message written as its own repeated field; an empty list
    // writes nothing.
    for (const auto &a : attributes) {
        std::string kv;
        put_string(kv, 1, a.first);
        put_message(kv, 2, any_value(a.second));
        put_message(out, field, kv);
    }
}

Attributes resource_attributes(const Span &span) {
    // service.name is always present, even when empty; host.name is added only when known.
    Attributes out{{"service.name", Value::of_string(span.service_name)}};
    if (!span.host_name.empty()) out.emplace_back("host.name", Value::of_string(span.host_name));
    return out;
}

std::string span_message(const Span &span) {
    std::string out;
    // Trace id bytes go out with whatever length the span holds; the 64-bit span id is widened to
    // eight big-endian bytes by id_bytes.
    put_bytes(out, 1, span.trace_id.data(), span.trace_id.size());
    const auto id = id_bytes(span.span_id);
    put_bytes(out, 2, id.data(), id.size());
    // A zero parent id marks a root span, and the parent field is then left out.
    if (span.parent_span_id != 0) {
        const auto parent = id_bytes(span.parent_span_id);
        put_bytes(out, 4, parent.data(), parent.size());
    }
    put_string(out, 5, span.name);
    put_tag(out, 6, kVarint);
    put_varint(out, span.kind);
    put_fixed64(out, 7, span.start_unix_nano);
    put_fixed64(out, 8, span.end_unix_nano);
    put_attributes(out, 9, span.attributes);
    for (const SpanEvent &e : span.events) {
        std::string event;
        put_fixed64(event, 1, e.time_unix_nano);
        put_string(event, 2, e.name);
        put_attributes(event, 3, e.attributes);
        put_message(out, 11, event);
    }
    // The status message is written only when the status is set or carries text, so spans left
    // unset add no bytes for it.
    if (span.status != kStatusUnset || !span.status_message.empty()) {
        std::string status;
        if (!span.status_message.empty()) put_string(status, 2, span.status_message);
        put_tag(status, 3, kVarint);
        put_varint(status, span.status);
        put_message(out, 15, status);
    }
    return out;
}

// Indexes of spans per resource, resources in order of first appearance.
std::vector<std::vector<size_t>> group_by_resource(const std::vector<Span> &spans) {
    // Maps each (service, host) pair to its position in groups; for spans with services A, B, A on
    // one host the result is {0, 2} then {1}.
    std::map<std::pair<std::string, std::string>, size_t> index;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < spans.size(); i++) {
        auto key = std::make_pair(spans[i].service_name, spans[i].host_name);
        auto found = index.find(key);
        if (found == index.end()) {
            // A new key takes the next group index and an empty group is appended in the same
            // step, keeping index values and groups in step.
            found = index.emplace(key, groups.size()).first;
            groups.emplace_back();
        }
        groups[found->second].push_back(i);
    }
    return groups;
}

// --- JSON writing -------------------------------------------------------

void json_key(std::string &out, const char *key) {
    out += '"';
    out += key;
    out += "\":";
}

void json_any_value(std::string &out, const Value &v) {
    out += '{';
    switch (v.type) {
        case Value::kString:
            json_key(out, "stringValue");
            append_json_string(out, v.text);
            break;
        case Value::kBool:
            json_key(out, "boolValue");
            out += v.flag ? "true" : "false";
            break;
        case Value::kInt:
            json_key(out, "intValue");
            // 64-bit integers are quoted, as proto3 JSON writes int64, so readers that parse
            // numbers as doubles keep every digit.
            out += '"' + std::to_string(v.integer) + '"';
            break;
        case Value::kDouble:
            json_key(out, "doubleValue");
            // JSON has no literal for NaN or infinities; the proto3 JSON mapping spells them as
            // these quoted strings.
            if (std::isnan(v.number)) {
                out += "\"NaN\"";
            } else if (std::isinf(v.number)) {
                out += v.number > 0 ? "\"Infinity\"" : "\"-Infinity\"";
            } else {
                char buf[32];
                // Seventeen significant digits let any double parse back to the same value, so 0.1
                // prints as 0.10000000000000001.
                std::snprintf(buf, sizeof buf, "%.17g", v.number);
                out += buf;
            }
            break;
        case Value::kBytes:
            json_key(out, "bytesValue");
            // Bytes are base64 text in JSON, unlike the raw bytes of the protobuf path.
            out += '"' + base64(v.text) + '"';
            break;
    }
    out += '}';
}

void json_attributes(std::string &out, const Attributes &attributes) {
    json_key(out, "attributes");
    out += '[';
    for (size_t i = 0; i < attributes.size(); i++) {
        if (i) out += ',';
        out += '{';
        json_key(out, "key");
        append_json_string(out, attributes[i].first);
        out += ',';
        json_key(out, "value");
        json_any_value(out, attributes[i].second);
        out += '}';
    }
    out += ']';
}

// Nanosecond timestamps are quoted for the same int64 reason as intValue.
void json_nanos(std::string &out, const char *key, uint64_t nanos) {
    json_key(out, key);
    out += '"' + std::to_string(nanos) + '"';
}

void json_span(std::string &out, const Span &span) {
    out += '{';
    json_key(out, "traceId");
    // Ids are hex text in OTLP JSON; each written piece ends with its own comma, so the next key
    // follows directly.
    out += '"' + hex(span.trace_id.data(), span.trace_id.size()) + "\",";
    const auto id = id_bytes(span.span_id);
    json_key(out, "spanId");
    out += '"' + hex(id.data(), id.size()) + "\",";
    if (span.parent_span_id != 0) {
        const auto parent = id_bytes(span.parent_span_id);
        json_key(out, "parentSpanId");
        out += '"' + hex(parent.data(), parent.size()) + "\",";
    }
    json_key(out, "name");
    append_json_string(out, span.name);
    out += ',';
    json_key(out, "kind");
    out += std::to_string(span.kind) + ',';
    json_nanos(out, "startTimeUnixNano", span.start_unix_nano);
    out += ',';
    json_nanos(out, "endTimeUnixNano", span.end_unix_nano);
    out += ',';
    json_attributes(out, span.attributes);
    // Events are left out entirely when there are none, while attributes are always written,
    // possibly as an empty array.
    if (!span.events.empty()) {
        out += ',';
        json_key(out, "events");
        out += '[';
        for (size_t i = 0; i < span.events.size(); i++) {
            const SpanEvent &e = span.events[i];
            if (i) out += ',';
            out += '{';
            json_nanos(out, "timeUnixNano", e.time_unix_nano);
            out += ',';
            json_key(out, "name");
            append_json_string(out, e.name);
            out += ',';
            json_attributes(out, e.attributes);
            out += '}';
        }
        out += ']';
    }
    // Status appears under the same condition as in span_message; message comes before code so
    // only code closes the object.
    if (span.status != kStatusUnset || !span.status_message.empty()) {
        out += ',';
        json_key(out, "status");
        out += '{';
        if (!span.status_message.empty()) {
            json_key(out, "message");
            append_json_string(out, span.status_message);
            out += ',';
        }
        json_key(out, "code");
        out += std::to_string(span.status) + '}';
    }
    out += '}';
}

// --- protobuf reading (answers) -----------------------------------------

struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    // Reads at most ten bytes (shifts 0 through 63); false when the input ends mid-number or the
    // tenth byte still has its continuation bit.
    bool varint(uint64_t &v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) return false;
            uint8_t b = *p++;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    // Reads one field; `body` is set for length-delimited ones.
    bool field(int &number, int &type, uint64_t &value, std::string &body) {
        uint64_t tag;
        if (!varint(tag)) return false;
        number = static_cast<int>(tag >> 3);
        type = static_cast<int>(tag & 7);
        // Fixed-size fields are skipped without setting value; wire types 3 and 4 and any unknown
        // type fail the whole read.
        switch (type) {
            case kVarint:
                return varint(value);
            case kFixed64:
            case kFixed32: {
                size_t n = type == kFixed64 ? 8 : 4;
                if (size_t(end - p) < n) return false;
                p += n;
                return true;
            }
            case kLen:
                // A length larger than what remains fails instead of reading past the end; the
                // body is copied out of the buffer.
                if (!varint(value) || value > uint64_t(end - p)) return false;
                body.assign(reinterpret_cast<const char *>(p), value);
                p += value;
                return true;
            default:
                return false;
        }
    }
};

// A JSON string's value starting at `pos` (the opening quote); common
// escapes are decoded, \u escapes kept as written.
std::string json_string_at(const std::string &text, size_t pos) {
    std::string out;
    // Stops at the first unescaped quote, or at the end of text when none comes, returning what
    // was gathered.
    for (size_t i = pos + 1; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            if (c == 'u') out += '\\';
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The position after `"key"` and its colon, or npos.
size_t json_value_of(const std::string &text, const char *key, size_t from) {
    const std::string quoted = std::string("\"") + key + "\"";
    // A plain text search, not a parse: it finds the first occurrence of the quoted key at or
    // after from, wherever it sits.
    size_t at = text.find(quoted, from);
    if (at == std::string::npos) return at;
    at = text.find(':', at + quoted.size());
    if (at == std::string::npos) return at;
    // Skips whitespace after the colon, so the result points at the value's first character, or
    // npos when the text ends there.
    at = text.find_first_not_of(" \t\r\n", at + 1);
    return at;
}

}  // namespace

std::string valid_utf8(const std::string &s) {
    size_t i = 0;
    const size_t n = s.size();
    // True when the byte at that position exists and has the 10xxxxxx continuation form.
    auto cont = [&](size_t at) { return at < n && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
    // Fast path: most texts are ASCII or valid.
    std::string out;
    // out stays empty until the first bad byte; only then are the preceding good bytes copied in,
    // so valid input is returned without being rebuilt.
    bool changed = false;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            const unsigned char c1 = s[i + 1];
            // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one from 0xA0
            // would encode a UTF-16 surrogate; both are rejected.
            if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) len = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const unsigned char c1 = s[i + 1];
            // After 0xF0 a second byte below 0x90 is overlong and after 0xF4 one from 0x90 lies
            // beyond U+10FFFF; leads above 0xF4 never match.
            if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90)) len = 4;
        }
        // Only the lead byte is replaced and scanning resumes at the next byte, so a cut-off
        // three-byte sequence yields one replacement for its lead and one for each stray
        // continuation byte.
        if (len == 0) {
            if (!changed) out.assign(s, 0, i);
            changed = true;
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        if (changed) out.append(s, i, len);
        i += len;
    }
    return changed ? out : s;
}

std::string encode_protobuf(const std::vector<Span> &spans, const Scope &scope) {
    std::string request;
    std::string scope_message;
    // The scope message is built once and copied into every resource group.
    put_string(scope_message, 1, scope.name);
    if (!scope.version.empty()) put_string(scope_message, 2, scope.version);
    for (const auto &group : group_by_resource(spans)) {
        std::string resource;
        // All spans of a group share service and host, so the group's first span stands for the
        // resource.
        put_attributes(resource, 1, resource_attributes(spans[group.front()]));
        std::string scope_spans;
        put_message(scope_spans, 1, scope_message);
        for (size_t i : group) put_message(scope_spans, 2, span_message(spans[i]));
        std::string resource_spans;
        put_message(resource_spans, 1, resource);
        put_message(resource_spans, 2, scope_spans);
        // Each group becomes one repeated field of the request; with no spans the request is zero
        // bytes long.
        put_message(request, 1, resource_spans);
    }
    return request;
}

std::string encode_json(const std::vector<Span> &spans, const Scope &scope) {
    // With no spans this yields an empty resourceSpans array.
    std::string out = "{\"resourceSpans\":[";
    bool first_group = true;
    for (const auto &group : group_by_resource(spans)) {
        if (!first_group) out += ',';
        first_group = false;
        out += "{\"resource\":{";
        json_attributes(out, resource_attributes(spans[group.front()]));
        // The literal closes the resource object and opens the single scopeSpans entry, mirroring
        // the protobuf nesting.
        out += "},\"scopeSpans\":[{\"scope\":{\"name\":";
        append_json_string(out, scope.name);
        if (!scope.version.empty()) {
            out += ",\"version\":";
            append_json_string(out, scope.version);
        }
        out += "},\"spans\":[";
        for (size_t i = 0; i < group.size(); i++) {
            if (i) out += ',';
            json_span(out, spans[group[i]]);
        }
        // Closes the spans array, the scopeSpans entry, its array and the group object.
        out += "]}]}";
    }
    out += "]}";
    return out;
}

bool decode_response_protobuf(const std::string &body, PartialSuccess &out) {
    // Resetting first means an empty body, or one without field 1, reports zero rejected and no
    // message.
    out = PartialSuccess();
    Reader top{reinterpret_cast<const uint8_t *>(body.data()),
               reinterpret_cast<const uint8_t *>(body.data()) + body.size()};
    while (top.p < top.end) {
        int number, type;
        uint64_t value;
        std::string inner;
        if (!top.field(number, type, value, inner)) return false;
        if (number != 1 || type != kLen) continue;
        Reader partial{reinterpret_cast<const uint8_t *>(inner.data()),
                       reinterpret_cast<const uint8_t *>(inner.data()) + inner.size()};
        while (partial.p < partial.end) {
            std::string text;
            if (!partial.field(number, type, value, text)) return false;
            // If either field repeats, the last one read wins.
            if (number == 1 && type == kVarint) out.rejected_spans = static_cast<int64_t>(value);
            if (number == 2 && type == kLen) out.error_message = text;
        }
    }
    return true;
}

bool decode_response_json(const std::string &body, PartialSuccess &out) {
    out = PartialSuccess();
    const size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return true;
    if (body[start] != '{') return false;
    // Both later searches start at the partialSuccess key, so same-named keys earlier in the body
    // are ignored.
    const size_t partial = json_value_of(body, "partialSuccess", start);
    if (partial == std::string::npos) return true;
    size_t at = json_value_of(body, "rejectedSpans", partial);
    if (at != std::string::npos) {
        // rejectedSpans may arrive quoted, as proto3 JSON writes int64, so an opening quote is
        // stepped over; strtoll gives 0 when no digits follow.
        if (body[at] == '"') at++;
        out.rejected_spans = std::strtoll(body.c_str() + at, nullptr, 10);
    }
    at = json_value_of(body, "errorMessage", partial);
    // An errorMessage that is not a string is left empty.
    if (at != std::string::npos && body[at] == '"') out.error_message = json_string_at(body, at);
    return true;
}

}  // namespace corvatide::collector::otlp
