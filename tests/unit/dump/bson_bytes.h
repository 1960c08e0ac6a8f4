// Builds BSON bytes by hand, independent of the library's writer, so that the
// decoder is checked against the format itself.
#ifndef CORVATIDE_TESTS_DUMP_BSON_BYTES_H
#define CORVATIDE_TESTS_DUMP_BSON_BYTES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bson_bytes {

using Bytes = std::vector<uint8_t>;

// Appends v as four bytes, least significant first; the cast to unsigned makes the shifts well
// defined for negative values, so -1 becomes FF FF FF FF.
inline void put32(Bytes &b, int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

// Uses the same little-endian layout over eight bytes; it serves doubles (through their bit
// pattern), dates and 64-bit integers.
inline void put64(Bytes &b, int64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

inline void put_cstring(Bytes &b, const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// The length prefix counts the terminating zero, so "hi" becomes 03 00 00 00 'h' 'i' 00.
inline void put_string(Bytes &b, const std::string &s) {
    put32(b, int32_t(s.size() + 1));
    put_cstring(b, s);
}

// Joins the parts end to end in argument order, giving a stream of several documents.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Elements in the order appended; bytes() adds the size prefix and the zero.
class Doc {
  public:
    // Writes a type byte, a zero-terminated key and then the value bytes exactly as given, with no
    // check that they fit the type; the tests rely on this to build malformed elements.
    Doc &raw(uint8_t type, const std::string &key, const Bytes &value) {
        body_.push_back(type);
        put_cstring(body_, key);
        body_.insert(body_.end(), value.begin(), value.end());
        return *this;
    }
    // Copies the double's bits into an integer so that put64 writes its IEEE bytes unchanged.
    Doc &dbl(const std::string &key, double d) {
        int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        Bytes v;
        put64(v, bits);
        return raw(0x01, key, v);
    }
    // The type parameter lets the same length-prefixed layout serve other string-shaped types.
    Doc &str(const std::string &key, const std::string &s, uint8_t type = 0x02) {
        Bytes v;
        put_string(v, s);
        return raw(type, key, v);
    }
    // Embeds the child's finished bytes, so its size prefix and trailing zero are fixed at call
    // time; later changes to d are not seen.
    Doc &doc(const std::string &key, const Doc &d) { return raw(0x03, key, d.bytes()); }
    Doc &arr(const std::string &key, const Doc &d) { return raw(0x04, key, d.bytes()); }
    // The 32-bit length counts the data alone, not the subtype byte that follows it.
    Doc &bin(const std::string &key, uint8_t subtype, const Bytes &data) {
        Bytes v;
        put32(v, int32_t(data.size()));
        v.push_back(subtype);
        v.insert(v.end(), data.begin(), data.end());
        return raw(0x05, key, v);
    }
    // Writes the given bytes unchecked; the tests pass twelve.
    Doc &oid(const std::string &key, const Bytes &twelve) { return raw(0x07, key, twelve); }
    Doc &boolean(const std::string &key, uint8_t b) { return raw(0x08, key, {b}); }
    Doc &date(const std::string &key, int64_t ms) { return i64(key, ms, 0x09); }
    Doc &regex(const std::string &key, const std::string &pattern, const std::string &opts) {
        Bytes v;
        put_cstring(v, pattern);
        put_cstring(v, opts);
        return raw(0x0B, key, v);
    }
    // The outer size counts its own four bytes as well. For code "x" and an empty scope it is 4 +
    // (4 + 2) + 5 = 15.
    Doc &code_w_scope(const std::string &key, const std::string &code, const Doc &scope) {
        Bytes inner;
        put_string(inner, code);
        Bytes s = scope.bytes();
        inner.insert(inner.end(), s.begin(), s.end());
        Bytes v;
        put32(v, int32_t(inner.size() + 4));
        v.insert(v.end(), inner.begin(), inner.end());
        return raw(0x0F, key, v);
    }
    Doc &i32(const std::string &key, int32_t n) {
        Bytes v;
        put32(v, n);
        return raw(0x10, key, v);
    }
    Doc &i64(const std::string &key, int64_t n, uint8_t type = 0x12) {
        Bytes v;
        put64(v, n);
        return raw(type, key, v);
    }
    // The +5 covers the four-byte prefix and the trailing zero, so an empty Doc yields 05 00 00 00
    // 00.
    Bytes bytes() const {
        Bytes out;
        put32(out, int32_t(body_.size() + 5));
        out.insert(out.end(), body_.begin(), body_.end());
        out.push_back(0);
        return out;
    }

  private:
    // Holds only the appended elements, without the size prefix or the terminator.
    Bytes body_;
};

}  // namespace bson_bytes

#endif
