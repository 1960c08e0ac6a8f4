/*
 * Converts BSON bytes to JSON text through a recursive Decoder whose document and element methods
 * call each other, each checking a declared length against the bytes still allowed before reading
 * them. Every Decoder method returns the position after what it consumed, or 0 after recording a
 * fault in the shared DecodeError, so every caller stops by testing for 0. document_to_json runs
 * one Decoder pass over a buffer that must hold exactly one document. documents_to_json and
 * stream_to_json walk a concatenation, checking each size prefix with check_header, handing the
 * document's bytes to document_to_json and passing each JSON line to the sink.
 */
#include "dump/bson_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace corvatide::dump {
namespace {

constexpr size_t kMinDocument = 5;  // int32 size + terminating zero

// Little-endian: bytes 05 00 00 00 read as 5, and FF FF FF FF as -1, which the size checks then
// refuse as below the minimum.
int32_t read_int32(const uint8_t *p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(v);
}

uint64_t read_uint64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Two lower-case digits per byte, high nibble first, so the 12 bytes of an object id give 24
// digits.
void append_hex(std::string &out, const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
}

// Padded base64 wrapped in quotes; each full group of three bytes gives four characters.
void append_base64(std::string &out, const uint8_t *p, size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two leftover bytes are zero-filled on the right and padded with '=': a single byte
    // 0x4D yields "TQ==". Empty data gives an empty JSON string.
    if (n - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    out += '"';
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when
// the byte at p does not start one: overlong forms, surrogates and code
// points above U+10FFFF are refused.
size_t utf8_sequence(const uint8_t *p, size_t n) {
    // A continuation byte must lie within n and inside [lo, hi]; the narrowed second-byte ranges
    // below are what reject overlong forms and surrogates.
    auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
    uint8_t b = p[0];
    // C0 and C1 are never accepted, since they could only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    // After E0 the second byte must be at least A0, so the overlong E0 80 80 is refused.
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // After ED the second byte is limited to 80..9F, which refuses encoded surrogates such as ED
    // A0 80.
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // After F4 the second byte is limited to 80..8F, keeping code points at or below U+10FFFF; F5
    // and above fall through to 0.
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

void append_json_string(std::string &out, const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u00";
                        out += digits[c >> 4];
                        out += digits[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A rejected start byte costs exactly one byte: a truncated E2 82 at the end of the data
        // becomes two U+FFFD characters, because 82 on its own is then rejected too.
        size_t len = utf8_sequence(p + i, n - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
            ++i;
        } else {
            // A validated sequence is copied unchanged, so the output stays valid UTF-8 whatever
            // the input holds.
            out.append(reinterpret_cast<const char *>(p + i), len);
            i += len;
        }
    }
    out += '"';
}

void append_double(std::string &out, double d) {
    // NaN and the infinities have no JSON number form, so they are written as strings.
    if (std::isnan(d)) {
        out += "\"NaN\"";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), d);  // shortest text that reads back exactly
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    out += text;
    // Keep doubles recognisable next to integers.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// One parse over one input buffer; positions are indexes into `data_`.
class Decoder {
  public:
    // Holds references to the caller's output and error record, so it must not outlive them; base_
    // is added to every fault position so offsets count from the start of the whole input.
    Decoder(const uint8_t *data, uint64_t base, std::string &out, DecodeError &error)
        : data_(data), base_(base), out_(out), error_(error) {}

    // The document starting at `start`, whose bytes must lie before `limit`.
    // Returns its end, or 0 on a fault (a document never ends at 0).
    size_t document(size_t start, size_t limit, bool array, int depth) {
        // Depth is 0 for the outermost document and grows by one per nested document, array or
        // scope, so a document at depth 101 is refused before any of it is read.
        if (depth > kMaxDepth) return fail(start, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        if (limit - start < 4) return fail(start, "document size runs past the end of the data");
        int32_t size = read_int32(data_ + start);
        // A size below 5 cannot hold its own prefix and terminating zero; negative values such as
        // one read from FF FF FF FF land here as well.
        if (size < int32_t(kMinDocument))
            return fail(start, "document size " + std::to_string(size) + " is below the minimum of 5");
        // Comparing against the remaining byte count, rather than computing start + size, keeps
        // this check from overflowing.
        if (size_t(size) > limit - start)
            return fail(start, "document size " + std::to_string(size) + " runs past the end of the data (" +
                                   std::to_string(limit - start) + " bytes left)");
        size_t end = start + size_t(size);
        size_t last = end - 1;  // where the terminating zero must be
        // Checking the final byte first bounds the element loop: data_[last] is 0, and element
        // never returns a position past last, so the scan for a zero type byte stops there.
        if (data_[last] != 0) return fail(last, "document does not end with a zero byte");

        out_ += array ? '[' : '{';
        bool first = true;
        size_t pos = start + 4;
        while (data_[pos] != 0) {
            if (!first) out_ += ',';
            first = false;
            // Elements get last as their limit, so no value may overlap the terminating zero; each
            // call returns the position of the next type byte.
            pos = element(pos, last, array, depth);
            if (pos == 0) return 0;
        }
        // A zero type byte before last means the element list ended before the declared size,
        // which must match exactly.
        if (pos != last) return fail(pos, "zero byte before the document's declared end");
        out_ += array ? ']' : '}';
        return end;
    }

  private:
    // Records the fault and returns 0 so callers can write return fail(...); only one fault is
    // recorded per pass because every caller returns as soon as it sees 0.
    size_t fail(size_t at, std::string reason) {
        error_.offset = base_ + at;
        error_.reason = std::move(reason);
        return 0;
    }

    // A NUL-terminated string at `at` ending before `limit`: its length, or
    // npos when no NUL is found.
    size_t cstring(size_t at, size_t limit) const {
        // memchr is bounded by limit, so a key with no NUL in range is reported instead of being
        // read past.
        if (at >= limit) return std::string::npos;
        const void *nul = std::memchr(data_ + at, 0, limit - at);
        return nul ? static_cast<const uint8_t *>(nul) - (data_ + at) : std::string::npos;
    }

    // int32 length, bytes, NUL. Returns the position after it, or 0.
    size_t string(size_t at, size_t limit, const char *what) {
        // The length counts the bytes plus their NUL, so 1 is an empty string. Only the final byte
        // is checked for NUL, so an earlier NUL inside the string is kept and escaped.
        if (limit - at < 4) return fail(at, std::string(what) + " length runs past the end of the document");
        int32_t len = read_int32(data_ + at);
        if (len < 1) return fail(at, std::string(what) + " length " + std::to_string(len) + " is below 1");
        if (size_t(len) > limit - at - 4)
            return fail(at,
                        std::string(what) + " length " + std::to_string(len) + " runs past the end of the document");
        size_t end = at + 4 + size_t(len);
        if (data_[end - 1] != 0) return fail(end - 1, std::string(what) + " is not terminated by a zero byte");
        append_json_string(out_, data_ + at + 4, size_t(len) - 1);
        return end;
    }

    // Only checks that n bytes fit before limit; the caller reads the value itself.
    size_t fixed(size_t at, size_t limit, size_t n, const char *what) {
        if (limit - at < n) return fail(at, std::string(what) + " runs past the end of the document");
        return at + n;
    }

    // The element at `pos` (its type byte), ending before `limit`. Returns
    // the position of the next element, or 0.
    size_t element(size_t pos, size_t limit, bool in_array, int depth) {
        uint8_t type = data_[pos];
        size_t key = pos + 1;
        size_t key_len = cstring(key, limit);
        if (key_len == std::string::npos) return fail(key, "element key is not terminated by a zero byte");
        // Array elements still need a NUL-terminated key, but the key is dropped from the output.
        if (!in_array) {
            append_json_string(out_, data_ + key, key_len);
            out_ += ':';
        }
        size_t v = key + key_len + 1;
        size_t end;
        switch (type) {
            case 0x01:  // double
                if ((end = fixed(v, limit, 8, "double")) == 0) return 0;
                {
                    uint64_t bits = read_uint64(data_ + v);
                    double d;
                    std::memcpy(&d, &bits, sizeof d);
                    append_double(out_, d);
                }
                return end;
            case 0x02:  // string
                return string(v, limit, "string");
            case 0x0D:  // code
                return string(v, limit, "code");
            case 0x0E:  // symbol
                return string(v, limit, "symbol");
            case 0x03:  // document
            case 0x04:  // array
                // Nested documents and arrays inherit the parent's limit, so they must end before
                // the parent's terminating zero.
                return document(v, limit, type == 0x04, depth + 1);
            case 0x05: {  // binary
                // Five header bytes: the int32 length and a subtype byte, which is skipped.
                if (limit - v < 5) return fail(v, "binary header runs past the end of the document");
                int32_t len = read_int32(data_ + v);
                if (len < 0) return fail(v, "binary length " + std::to_string(len) + " is negative");
                if (size_t(len) > limit - v - 5)
                    return fail(v, "binary length " + std::to_string(len) + " runs past the end of the document");
                append_base64(out_, data_ + v + 5, size_t(len));
                return v + 5 + size_t(len);
            }
            case 0x06:  // undefined
            case 0x0A:  // null
                out_ += "null";
                return v;
            case 0x07:  // object id
                if ((end = fixed(v, limit, 12, "object id")) == 0) return 0;
                out_ += '"';
                append_hex(out_, data_ + v, 12);
                out_ += '"';
                return end;
            case 0x08:  // bool
                if ((end = fixed(v, limit, 1, "bool")) == 0) return 0;
                // Any non-zero byte is true, not just 1.
                out_ += data_[v] ? "true" : "false";
                return end;
            case 0x09:  // date
                if ((end = fixed(v, limit, 8, "date")) == 0) return 0;
                // Dates are signed milliseconds, so the 64 bits are read as int64 and can print
                // negative; timestamps below stay unsigned.
                out_ += std::to_string(static_cast<int64_t>(read_uint64(data_ + v)));
                return end;
            case 0x0B: {  // regex: pattern, options
                // Pattern and options are two NUL-terminated strings back to back with no length
                // prefix; they are joined as /pattern/options and escaped as one JSON string.
                size_t pattern_len = cstring(v, limit);
                if (pattern_len == std::string::npos) return fail(v, "regex pattern is not terminated by a zero byte");
                size_t opts = v + pattern_len + 1;
                size_t opts_len = cstring(opts, limit);
                if (opts_len == std::string::npos) return fail(opts, "regex options are not terminated by a zero byte");
                std::vector<uint8_t> text;
                text.reserve(pattern_len + opts_len + 2);
                text.push_back('/');
                text.insert(text.end(), data_ + v, data_ + v + pattern_len);
                text.push_back('/');
                text.insert(text.end(), data_ + opts, data_ + opts + opts_len);
                append_json_string(out_, text.data(), text.size());
                return opts + opts_len + 1;
            }
            case 0x0C: {  // db pointer: namespace string, 12-byte id
                // The $ref prefix is written before the namespace is checked, so a fault leaves
                // partial text in out_.
                out_ += "{\"$ref\":";
                size_t id = string(v, limit, "db pointer namespace");
                if (id == 0) return 0;
                if ((end = fixed(id, limit, 12, "db pointer id")) == 0) return 0;
                out_ += ",\"$id\":\"";
                append_hex(out_, data_ + id, 12);
                out_ += "\"}";
                return end;
            }
            case 0x0F: {  // code with scope: int32 total, string, document
                if (limit - v < 4) return fail(v, "code with scope size runs past the end of the document");
                int32_t total = read_int32(data_ + v);
                // 14 is 4 bytes for the total, 5 for an empty code string (length plus NUL) and 5
                // for an empty scope document.
                if (total < 14)  // size + smallest string + smallest document
                    return fail(v, "code with scope size " + std::to_string(total) + " is below the minimum of 14");
                if (size_t(total) > limit - v)
                    return fail(v,
                                "code with scope size " + std::to_string(total) + " runs past the end of the document");
                // The code string and the scope are bounded by end rather than limit, so neither
                // can run past the declared total.
                end = v + size_t(total);
                out_ += "{\"code\":";
                size_t scope = string(v + 4, end, "code");
                if (scope == 0) return 0;
                out_ += ",\"scope\":";
                size_t scope_end = document(scope, end, false, depth + 1);
                if (scope_end == 0) return 0;
                // A total larger than its string and document would leave unread bytes, which is
                // refused rather than skipped.
                if (scope_end != end) return fail(scope_end, "code with scope size does not match its contents");
                out_ += '}';
                return end;
            }
            case 0x10:  // int32
                if ((end = fixed(v, limit, 4, "int32")) == 0) return 0;
                out_ += std::to_string(read_int32(data_ + v));
                return end;
            case 0x11:  // timestamp
                if ((end = fixed(v, limit, 8, "timestamp")) == 0) return 0;
                out_ += std::to_string(read_uint64(data_ + v));
                return end;
            case 0x12:  // int64
                if ((end = fixed(v, limit, 8, "int64")) == 0) return 0;
                out_ += std::to_string(static_cast<int64_t>(read_uint64(data_ + v)));
                return end;
            default: {
                static const char digits[] = "0123456789abcdef";
                std::string hex = {digits[type >> 4], digits[type & 0xF]};
                return fail(pos, "unknown element type 0x" + hex);
            }
        }
    }

    const uint8_t *data_;
    uint64_t base_;
    std::string &out_;
    DecodeError &error_;
};

// Message for a declared size larger than the bytes left, shared by document_to_json,
// documents_to_json and stream_to_json.
std::string truncated(uint64_t declared, uint64_t remaining) {
    return "truncated: document size " + std::to_string(declared) + " but only " + std::to_string(remaining) +
           " bytes remain";
}

// Checks the size prefix of the next document in a concatenation. `avail`
// is how many header bytes could be read (at most 4).
bool check_header(const uint8_t *header, size_t avail, uint64_t offset, int32_t &size, DecodeError &error) {
    // Both offsets point at the document start, since a header fault has no position inside the
    // document; later calls overwrite them.
    error.document_offset = error.offset = offset;
    // Fewer than 4 bytes means the input ended partway through a size prefix; stream_to_json
    // reaches this with 1 to 3 bytes read.
    if (avail < 4) {
        error.reason = "truncated: " + std::to_string(avail) + " bytes remain, a document needs at least 5";
        return false;
    }
    size = read_int32(header);
    if (size < int32_t(kMinDocument)) {
        error.reason = "document size " + std::to_string(size) + " is below the minimum of 5";
        return false;
    }
    return true;
}

}  // namespace

bool document_to_json(const uint8_t *data, size_t len, uint64_t base_offset, std::string &out, DecodeError &error) {
    out.clear();
    // Both offsets start at base_offset; Decoder faults then move only offset, so document_offset
    // stays at this document's start.
    error = DecodeError{base_offset, base_offset, {}};
    if (len < kMinDocument) {
        error.reason = "truncated: " + std::to_string(len) + " bytes, a document needs at least 5";
        return false;
    }
    int32_t size = read_int32(data);
    // A size below 5 falls through so the Decoder reports it; a size past len gets the truncated
    // wording here, e.g. size 100 with len 40 gives "document size 100 but only 40 bytes remain".
    if (size >= int32_t(kMinDocument) && size_t(size) > len) {
        error.reason = truncated(uint64_t(size), len);
        return false;
    }
    Decoder decoder(data, base_offset, out, error);
    size_t end = decoder.document(0, len, false, 0);
    if (end == 0) return false;
    // A valid document shorter than the buffer is refused: with len 20 and a document of size 16,
    // 4 trailing bytes are reported at base_offset + 16.
    if (end != len) {
        error.offset = base_offset + end;
        error.reason = std::to_string(len - end) + " trailing bytes after the document";
        return false;
    }
    return true;
}

// A base offset of 0 keeps offsets relative to data; describe flattens the record into one
// message.
bool document_to_json(const uint8_t *data, size_t len, std::string &out, std::string &error) {
    DecodeError detail;
    if (document_to_json(data, len, 0, out, detail)) return true;
    error = describe(detail);
    return false;
}

// pos is passed as base_offset, so every error counts from the start of the concatenation; the
// json string is reused across documents.
bool documents_to_json(const uint8_t *data, size_t len, const LineSink &sink, DecodeError &error) {
    std::string json;
    size_t pos = 0;
    while (pos < len) {
        int32_t size = 0;
        if (!check_header(data + pos, std::min<size_t>(4, len - pos), pos, size, error)) return false;
        // Checking against the remaining bytes before slicing means document_to_json gets exactly
        // size bytes, so its trailing-byte check cannot fire here.
        if (size_t(size) > len - pos) {
            error.reason = truncated(uint64_t(size), len - pos);
            return false;
        }
        if (!document_to_json(data + pos, size_t(size), pos, json, error)) return false;
        // The sink runs before the next header is read, so each document before a fault is
        // delivered even when false is returned.
        sink(json);
        pos += size_t(size);
    }
    return true;
}

bool stream_to_json(std::FILE *in, const LineSink &sink, DecodeError &error) {
    // Grown only as bytes arrive, so a corrupt size cannot make us allocate
    // more than the input holds.
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> doc;
    std::string json;
    uint64_t offset = 0;
    // errno comes from the failed fread; at is the offset reached when the error was seen.
    auto read_error = [&](uint64_t at) {
        error.document_offset = offset;
        error.offset = at;
        error.reason = std::string("read error: ") + std::strerror(errno);
        return false;
    };
    for (;;) {
        uint8_t header[4];
        size_t got = std::fread(header, 1, sizeof header, in);
        // Zero bytes with no error is end of input at a document boundary, the only way this loop
        // returns true.
        if (got == 0 && !std::ferror(in)) return true;
        if (std::ferror(in)) return read_error(offset + got);
        int32_t size = 0;
        if (!check_header(header, got, offset, size, error)) return false;
        // The four header bytes already read go into doc, so document_to_json sees the document
        // from its size prefix.
        doc.assign(header, header + 4);
        while (doc.size() < size_t(size)) {
            // Each step adds at most one 1 MiB chunk beyond the bytes already received, and the
            // buffer is shrunk back to what fread actually delivered.
            size_t want = std::min(kChunk, size_t(size) - doc.size());
            size_t have = doc.size();
            doc.resize(have + want);
            size_t n = std::fread(doc.data() + have, 1, want, in);
            doc.resize(have + n);
            // A short read with no error flag means the stream ended inside the document, reported
            // as truncated with the bytes received.
            if (n < want) {
                if (std::ferror(in)) return read_error(offset + doc.size());
                error.document_offset = error.offset = offset;
                error.reason = truncated(uint64_t(size), doc.size());
                return false;
            }
        }
        if (!document_to_json(doc.data(), doc.size(), offset, json, error)) return false;
        sink(json);
        // offset advances by the document's size, so document_offset and offset stay absolute for
        // the next document.
        offset += doc.size();
    }
}

std::string describe(const DecodeError &error) {
    std::string text = "corrupt document at byte offset " + std::to_string(error.document_offset) + ": " + error.reason;
    // The inner offset is added only when it differs, e.g. "corrupt document at byte offset 0: ...
    // (at byte offset 17)".
    if (error.offset != error.document_offset) text += " (at byte offset " + std::to_string(error.offset) + ")";
    return text;
}

}  // namespace corvatide::dump
