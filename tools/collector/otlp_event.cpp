/*
 * Reads one BSON event document into an Event: elements are walked in order, each value is decoded
 * by its type byte, a few known keys fill the Event's own fields and the rest become attributes,
 * and an X-Trace element with a non-zero task id is required. Helpers turn the hex X-Trace and
 * Edge texts into a task id and 64-bit op numbers, while id_bytes and hex give the byte and text
 * forms of ids used by the encoders. set_attribute and find_attribute treat the attribute list as
 * a small ordered map.
 */
#include <cstring>
#include <string_view>

#include "dump/bson_json.h"
#include "otlp_span.h"

namespace corvatide::collector::otlp {

namespace {

// Value of one hex digit in either case, or -1 for anything else.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hexadecimal text into bytes; false on an odd length or a stray character.
bool unhex(std::string_view text, std::vector<uint8_t> &out) {
    // An odd length fails with out untouched; otherwise out is cleared and refilled, and may hold
    // a partial result when a stray character stops the read.
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

uint64_t op_number(const uint8_t *bytes, size_t len) {
    uint64_t id = 0;
    // Bytes are read big-endian: 01 02 gives 0x0102, which is 258; at most eight bytes fit.
    for (size_t i = 0; i < len; i++) id = id << 8 | bytes[i];
    return id;
}

// The task and op id of an X-Trace text, with the lengths its header names.
bool parse_xtrace(std::string_view text, Event &event) {
    std::vector<uint8_t> bytes;
    if (!unhex(text, bytes) || bytes.empty()) return false;
    const uint8_t header = bytes[0];
    // The header's low two bits pick the task length: 0, 1 and 2 give 4, 8 and 12 bytes and 3
    // gives 20; bit 0x08 picks an eight-byte op id over four.
    const size_t task_len = (header & 3) == 3 ? 20 : 4 * (header & 3) + 4;
    const size_t op_len = (header & 8) ? 8 : 4;
    // Besides task and op the text holds the header byte and one trailing byte, so header 0x01
    // needs 1 + 8 + 4 + 1 = 14 bytes, 28 hex digits; any other size fails.
    if (bytes.size() != task_len + op_len + 2) return false;
    // task_id, task_len and op_id are written before the zero check, so a rejected X-Trace still
    // leaves them filled.
    std::memcpy(event.task_id.data(), &bytes[1], task_len);
    event.task_len = task_len;
    event.op_id = op_number(&bytes[1 + task_len], op_len);
    bool all_zero = true;
    for (size_t i = 0; i < task_len; i++) all_zero = all_zero && bytes[1 + i] == 0;
    // An all-zero task id counts as no usable X-Trace.
    return !all_zero;
}

int32_t read_i32(const uint8_t *p) {
    // Little-endian, as BSON stores integers; building it unsigned avoids shifting into the sign
    // bit.
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

int64_t read_i64(const uint8_t *p) {
    uint64_t v = 0;
    // Also little-endian: the loop starts at the highest byte so it ends up most significant.
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}

}  // namespace

void set_attribute(Attributes &attributes, const std::string &key, Value value) {
    // A linear search keeps a key's first position and replaces its value, so a repeated key never
    // yields two entries.
    for (auto &a : attributes) {
        if (a.first == key) {
            a.second = std::move(value);
            return;
        }
    }
    attributes.emplace_back(key, std::move(value));
}

// The pointer aims into the vector and lasts only until the list next changes size.
const Value *find_attribute(const Attributes &attributes, const std::string &key) {
    for (const auto &a : attributes) {
        if (a.first == key) return &a.second;
    }
    return nullptr;
}

std::array<uint8_t, 8> id_bytes(uint64_t id) {
    std::array<uint8_t, 8> out{};
    // Big-endian: 0x0102 becomes six zero bytes then 01 02.
    for (int i = 7; i >= 0; i--, id >>= 8) out[i] = static_cast<uint8_t>(id);
    return out;
}

std::string hex(const uint8_t *data, size_t len, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Each byte becomes two digits, high nibble first.
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

bool read_event(const uint8_t *data, size_t len, Event &event, std::string &error) {
    event = Event();
    // BSON starts with its total length as a little-endian int32 and ends in a zero byte; a
    // mismatched length or missing terminator rejects the input before any element is read.
    if (len < 5 || read_i32(data) != static_cast<int64_t>(len) || data[len - 1] != 0) {
        error = "not a BSON document";
        return false;
    }
    bool have_xtrace = false;
    size_t pos = 4;
    const size_t end = len - 1;  // the terminating zero
    while (pos < end) {
        const uint8_t type = data[pos++];
        // The key is a C string; searching only up to the terminator stops a key without an end
        // from reaching past the document.
        const void *nul = std::memchr(data + pos, 0, end - pos);
        if (nul == nullptr) {
            error = "unterminated key";
            return false;
        }
        const std::string key(reinterpret_cast<const char *>(data + pos));
        pos = static_cast<const uint8_t *>(nul) - data + 1;
        // left is what remains for the value; need checks each fixed or declared size against it
        // and sets the error when it does not fit.
        const size_t left = end - pos;
        auto need = [&](size_t n) {
            if (n <= left) return true;
            error = "value of \"" + key + "\" runs past the document";
            return false;
        };
        Value value;
        size_t size = 0;
        bool keep = true;
        switch (type) {
            case 0x01:  // double
                if (!need(8)) return false;
                {
                    int64_t bits = read_i64(data + pos);
                    std::memcpy(&value.number, &bits, 8);
                }
                value.type = Value::kDouble;
                size = 8;
                break;
            case 0x02:  // string
            case 0x0D:  // code
            case 0x0E:  // symbol
            {
                if (!need(4)) return false;
                const int32_t n = read_i32(data + pos);
                // BSON string lengths count the trailing zero, so the text hi has n = 3, a 7-byte
                // value, and keeps 2 bytes; n below 1 or a missing zero fails.
                if (n < 1 || !need(4 + size_t(n)) || data[pos + 4 + n - 1] != 0) {
                    if (error.empty()) error = "bad string length for \"" + key + "\"";
                    return false;
                }
                value.text.assign(reinterpret_cast<const char *>(data + pos + 4), size_t(n) - 1);
                size = 4 + size_t(n);
                break;
            }
            case 0x03:  // document
            case 0x04:  // array
            case 0x0F:  // code with scope
            {
                if (!need(4)) return false;
                const int32_t n = read_i32(data + pos);
                // An embedded document's length includes its own length field and terminator, so 5
                // is the smallest valid one.
                if (n < 5 || !need(size_t(n))) {
                    if (error.empty()) error = "bad document length for \"" + key + "\"";
                    return false;
                }
                if (type != 0x0F) {
                    std::string why;
                    // Documents and arrays are kept as JSON text of their contents; code with
                    // scope is only skipped.
                    if (!dump::document_to_json(data + pos, size_t(n), value.text, why)) {
                        error = "\"" + key + "\": " + why;
                        return false;
                    }
                } else {
                    keep = false;
                }
                size = size_t(n);
                break;
            }
            case 0x05:  // binary
            {
                // Binary is a length, a one-byte subtype that is not kept, then n bytes.
                if (!need(5)) return false;
                const int32_t n = read_i32(data + pos);
                if (n < 0 || !need(5 + size_t(n))) {
                    if (error.empty()) error = "bad binary length for \"" + key + "\"";
                    return false;
                }
                // Binary values the agent sends are texts (URLs); a text that
                // is valid stays a string for the backends to show.
                value.text.assign(reinterpret_cast<const char *>(data + pos + 5), size_t(n));
                value.type = Value::kBytes;
                size = 5 + size_t(n);
                break;
            }
            case 0x06:  // undefined
            case 0x0A:  // null
                keep = false;
                break;
            case 0x07:  // object id
                if (!need(12)) return false;
                value.text = hex(data + pos, 12);
                size = 12;
                break;
            case 0x08:  // bool
                if (!need(1)) return false;
                value = Value::of_bool(data[pos] != 0);
                size = 1;
                break;
            case 0x09:  // date
            case 0x11:  // timestamp
            case 0x12:  // int64
                if (!need(8)) return false;
                // Dates, timestamps and int64 all become plain integers holding the raw stored
                // number.
                value = Value::of_int(read_i64(data + pos));
                size = 8;
                break;
            case 0x10:  // int32
                if (!need(4)) return false;
                value = Value::of_int(read_i32(data + pos));
                size = 4;
                break;
            case 0x0B:  // regex: two texts
            {
                // A regex is two C strings, pattern and options; both must end before the
                // terminator, and the whole is skipped.
                const void *a = std::memchr(data + pos, 0, left);
                const void *b = a ? std::memchr(static_cast<const uint8_t *>(a) + 1, 0,
                                                end - (static_cast<const uint8_t *>(a) + 1 - data))
                                  : nullptr;
                if (b == nullptr) {
                    error = "bad regex for \"" + key + "\"";
                    return false;
                }
                size = static_cast<const uint8_t *>(b) - (data + pos) + 1;
                keep = false;
                break;
            }
            default:
                error = "unsupported BSON type " + std::to_string(type) + " for \"" + key + "\"";
                return false;
        }
        pos += size;
        // Skipped types and the _V key advance past their bytes but produce nothing.
        if (!keep || key == "_V") continue;
        const bool is_text = value.type == Value::kString;
        if (key == "X-Trace" && is_text) {
            // A later X-Trace element overrides the result of an earlier one.
            have_xtrace = parse_xtrace(value.text, event);
        } else if (key == "Edge" && is_text) {
            std::vector<uint8_t> bytes;
            // Edges that are not 4 or 8 bytes of hex are dropped silently rather than failing the
            // event.
            if (unhex(value.text, bytes) && (bytes.size() == 8 || bytes.size() == 4)) {
                event.edges.push_back(op_number(bytes.data(), bytes.size()));
            }
        } else if (key == "Label" && is_text) {
            event.label = value.text;
        } else if (key == "Layer" && is_text) {
            event.layer = value.text;
        } else if (key == "Hostname" && is_text) {
            event.hostname = value.text;
        } else if (key == "SN" && is_text) {
            event.service_name = value.text;
        } else if (key == "Timestamp_u" && value.type == Value::kInt) {
            event.timestamp_us = value.integer;
        } else {
            if (value.type == Value::kBytes) {
                // Printable binary values (curl's URLs) read better as text.
                bool printable = true;
                // Bytes at or above 0x80 count as printable, so UTF-8 text passes; invalid
                // sequences are replaced by valid_utf8 when put_string writes them on the protobuf
                // path.
                for (unsigned char c : value.text) printable = printable && c >= 0x20 && c != 0x7F;
                if (printable) value.type = Value::kString;
            }
            set_attribute(event.attributes, key, std::move(value));
        }
    }
    // Without a readable X-Trace the event cannot be tied to a task, so the whole document is
    // rejected even though other fields were read.
    if (!have_xtrace) {
        error = "no valid X-Trace";
        return false;
    }
    return true;
}

}  // namespace corvatide::collector::otlp
