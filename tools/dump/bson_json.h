// BSON documents as JSON lines, for people and tests reading what the local
// reporters wrote. The parser checks every length against the bytes it was
// given: it is meant for files and datagrams of unknown origin and must never
// read outside them, whatever they contain.
//
// Mapping (keys stay in document order; arrays ignore their element keys):
//   double                 number; always with a fraction or exponent ("3.0"),
//                          non-finite values as the strings "NaN", "Infinity", "-Infinity"
//   string, code, symbol   string
//   document               object
//   array                  array
//   binary                 string, base64 of the data (the subtype is not shown)
//   undefined, null        null
//   object id              string of 24 lower-case hexadecimal digits
//   bool                   true / false (any non-zero byte is true)
//   date                   number of milliseconds since the epoch
//   regex                  string "/pattern/options"
//   db pointer             object {"$ref": namespace, "$id": 24 hex digits}
//   code with scope        object {"code": string, "scope": object}
//   int32, int64           number
//   timestamp              number (the unsigned 64-bit value)
// Other types (decimal128, min/max key, unknown bytes) are reported as errors.
//
// Strings are escaped per JSON: quote, backslash and control characters;
// bytes that are not valid UTF-8 become U+FFFD, one per byte, so the output is
// always valid UTF-8 JSON.
#ifndef CORVATIDE_DUMP_BSON_JSON_H
#define CORVATIDE_DUMP_BSON_JSON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace corvatide::dump {

// Deeper nesting than the writer can produce (32 open levels) is refused
// rather than followed, so a hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 100;

// Where and why decoding stopped. `document_offset` is where the offending
// document starts, `offset` the byte at which the fault was found; both
// count from the start of the input.
struct DecodeError {
    uint64_t document_offset = 0;
    uint64_t offset = 0;
    std::string reason;
};

// Called with each document's JSON text (no newline).
using LineSink = std::function<void(std::string_view json)>;

// Converts exactly one document occupying all `len` bytes. On failure returns
// false, `error` says why (offsets relative to `data`), and `out` is
// unspecified.
bool document_to_json(const uint8_t *data, size_t len, std::string &out, std::string &error);

// Same, with the full error record; offsets are shifted by `base_offset`.
bool document_to_json(const uint8_t *data, size_t len, uint64_t base_offset, std::string &out, DecodeError &error);

// A plain concatenation of documents in memory. Every complete, valid
// document before the first fault reaches `sink`; returns false at the fault.
bool documents_to_json(const uint8_t *data, size_t len, const LineSink &sink, DecodeError &error);

// The same read from a stream, without holding more than one document in
// memory. A read error is reported like a fault, at the offset reached.
bool stream_to_json(std::FILE *in, const LineSink &sink, DecodeError &error);

// "corrupt document at byte offset N: <reason>"
std::string describe(const DecodeError &error);

}  // namespace corvatide::dump

#endif
