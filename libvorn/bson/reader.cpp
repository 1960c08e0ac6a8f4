/* Reading BSON documents: the document view, the element iterator and its
 * typed readers. Documents come from our own writer, so nothing here checks
 * bounds. */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/assert_private.h"
#include "bson/bson_private.h"
#include "vorn/bson.h"

// Size prefix 5 in little-endian order, followed by the terminating zero byte: the smallest valid
// document. vorn_bson_empty points at it unowned, so destroy never frees it.
const char vorn_bson_empty_document[5] = {5, 0, 0, 0, 0};

namespace {

// memcpy reads a possibly unaligned value without breaking aliasing rules; the bytes are taken in
// host order.
template <typename T>
inline T load(const char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Truncation toward zero, saturated: a double outside the target's range (or
// NaN) has no defined conversion.
template <typename T>
T truncate_double(double d) {
    // For int32: 3.9e9 gives 2147483647, -2.7 gives -2, and NaN, the only value unequal to itself,
    // gives 0. Using <= and >= also catches int64's highest, which rounds up to 2^63 as a double.
    constexpr T lowest = std::numeric_limits<T>::min();
    constexpr T highest = std::numeric_limits<T>::max();
    if (d != d) return 0;
    if (d <= static_cast<double>(lowest)) return lowest;
    if (d >= static_cast<double>(highest)) return highest;
    return static_cast<T>(d);
}

// int32 and int64 results: doubles truncated, integers widened or cut to the
// low bits, everything else 0.
template <typename T>
T integer_value(const vorn_bson_iterator *it) {
    // Example: a LONG of 4294967297 read as int32 keeps the low 32 bits and gives 1; a STRING
    // element gives 0.
    switch (vorn_bson_iterator_type(it)) {
        case VORN_BSON_DOUBLE:
            return truncate_double<T>(vorn_bson_iterator_double_raw(it));
        case VORN_BSON_INT:
            return static_cast<T>(vorn_bson_iterator_int_raw(it));
        case VORN_BSON_LONG:
            return static_cast<T>(vorn_bson_iterator_long_raw(it));
        default:
            return 0;
    }
}

// A signed read makes type bytes 0x80 and above negative, so loops that test for > 0 stop on them
// just as on the terminator.
inline int type_of(const char *element) {
    return static_cast<signed char>(*element);
}

}  // namespace

// Sizes exclude the type byte and the key. A STRING "hi" carries prefix 3 (terminator counted), so
// 7; BINDATA adds a subtype byte to its four-byte length, so length + 5; OBJECT, ARRAY and
// CODEWSCOPE prefixes already count themselves; DBREF is a string plus a 12-byte id, so prefix +
// 16.
int64_t vorn_bson_value_size(int type, const char *value) {
    switch (type) {
        case VORN_BSON_DOUBLE:
        case VORN_BSON_DATE:
        case VORN_BSON_TIMESTAMP:
        case VORN_BSON_LONG:
            return 8;
        case VORN_BSON_STRING:
        case VORN_BSON_CODE:
        case VORN_BSON_SYMBOL:
            return int64_t{load<int32_t>(value)} + 4;
        case VORN_BSON_OBJECT:
        case VORN_BSON_ARRAY:
        case VORN_BSON_CODEWSCOPE:
            return load<int32_t>(value);
        case VORN_BSON_BINDATA:
            return int64_t{load<int32_t>(value)} + 5;
        case VORN_BSON_UNDEFINED:
        case VORN_BSON_NULL:
            return 0;
        case VORN_BSON_OID:
            return 12;
        case VORN_BSON_BOOL:
            return 1;
        // Pattern and options are two terminated strings back to back.
        case VORN_BSON_REGEX: {
            size_t pattern = std::strlen(value) + 1;
            return static_cast<int64_t>(pattern + std::strlen(value + pattern) + 1);
        }
        case VORN_BSON_DBREF:
            return int64_t{load<int32_t>(value)} + 16;
        case VORN_BSON_INT:
            return 4;
        default:
            return -1;
    }
}

extern "C" {

// No copy is made: doc points at data, and owned decides whether destroy frees it.
vorn_bson *vorn_bson_init(vorn_bson *doc, char *data, int owned) {
    VORN_ASSERT(doc);
    doc->data = data;
    doc->owned = owned;
    return doc;
}

// doc is filled in even when nullptr is returned; a buffer shorter than 5 bytes or than its own
// size prefix is refused.
vorn_bson *vorn_bson_init_safe(vorn_bson *doc, char *data, int owned, size_t len) {
    vorn_bson_init(doc, data, owned);
    // The size prefix is read only once 5 bytes are known to be there.
    if (len < 5 || static_cast<int64_t>(len) < vorn_bson_size_from_buffer(data)) return nullptr;
    return doc;
}

vorn_bson *vorn_bson_empty(vorn_bson *doc) {
    return vorn_bson_init(doc, const_cast<char *>(vorn_bson_empty_document), 0);
}

// A null document, or one with no data, counts as size 0.
int vorn_bson_size(const vorn_bson *doc) {
    if (!doc || !doc->data) return 0;
    return load<int32_t>(doc->data);
}

int vorn_bson_size_from_buffer(const char *data) {
    return load<int32_t>(data);
}

// On either failure dst is left as it was; a successful copy is owned, so destroy frees it.
int vorn_bson_copy(vorn_bson *dst, const vorn_bson *src) {
    if (!dst) return 0;
    VORN_ASSERT(src);
    int size = vorn_bson_size(src);
    if (size <= 0) return 0;
    char *copy = static_cast<char *>(vorn_bson_malloc(static_cast<size_t>(size)));
    if (!copy) return 0;
    std::memcpy(copy, src->data, static_cast<size_t>(size));
    vorn_bson_init(dst, copy, 1);
    return 1;
}

// Resets both fields, so a second destroy frees nothing.
void vorn_bson_destroy(vorn_bson *doc) {
    VORN_ASSERT(doc);
    if (doc->owned) std::free(doc->data);
    doc->data = nullptr;
    doc->owned = 0;
}

// Skips the four-byte size prefix; first makes the next call report the first element without
// stepping past it.
void vorn_bson_iterator_init(vorn_bson_iterator *it, const char *data) {
    VORN_ASSERT(it);
    it->cur = data + 4;
    it->first = 1;
}

// Later calls step over the current element: with key "a" and STRING "hi", the value starts 3
// bytes in (type byte, "a", NUL) and is 7 long, so the next element starts 10 bytes on. An empty
// document gives 0 on the first call.
int vorn_bson_iterator_next(vorn_bson_iterator *it) {
    if (it->first) {
        it->first = 0;
        return type_of(it->cur);
    }
    int type = type_of(it->cur);
    if (type == VORN_BSON_EOO) return 0;
    // Signed byte compared unsigned: 0x13 to 0xFF are all unknown.
    if (static_cast<unsigned char>(type) > VORN_BSON_LONG) {
        char message[32];
        std::snprintf(message, sizeof message, "unknown type: %d", type);
        vorn_bson_fatal_msg(0, message);
        return -1;
    }
    const char *value = vorn_bson_iterator_value(it);
    it->cur = value + vorn_bson_value_size(type, value);
    return type_of(it->cur);
}

int vorn_bson_iterator_more(const vorn_bson_iterator *it) {
    return type_of(it->cur);
}

int vorn_bson_iterator_type(const vorn_bson_iterator *it) {
    return type_of(it->cur);
}

const char *vorn_bson_iterator_key(const vorn_bson_iterator *it) {
    return it->cur + 1;
}

const char *vorn_bson_iterator_value(const vorn_bson_iterator *it) {
    const char *key = it->cur + 1;
    return key + std::strlen(key) + 1;
}

int32_t vorn_bson_iterator_int(const vorn_bson_iterator *it) {
    return integer_value<int32_t>(it);
}

int64_t vorn_bson_iterator_long(const vorn_bson_iterator *it) {
    return integer_value<int64_t>(it);
}

// Integers are converted; a LONG above 2^53 may round to the nearest double.
double vorn_bson_iterator_double(const vorn_bson_iterator *it) {
    switch (vorn_bson_iterator_type(it)) {
        case VORN_BSON_DOUBLE:
            return vorn_bson_iterator_double_raw(it);
        case VORN_BSON_INT:
            return vorn_bson_iterator_int_raw(it);
        case VORN_BSON_LONG:
            return static_cast<double>(vorn_bson_iterator_long_raw(it));
        default:
            return 0.0;
    }
}

// Types without a case, strings and embedded documents among them, count as true.
int vorn_bson_iterator_bool(const vorn_bson_iterator *it) {
    switch (vorn_bson_iterator_type(it)) {
        case VORN_BSON_EOO:
        case VORN_BSON_NULL:
            return 0;
        case VORN_BSON_DOUBLE:
            return vorn_bson_iterator_double_raw(it) != 0;
        case VORN_BSON_INT:
            return vorn_bson_iterator_int_raw(it) != 0;
        case VORN_BSON_LONG:
            return vorn_bson_iterator_long_raw(it) != 0;
        case VORN_BSON_BOOL:
            return vorn_bson_iterator_bool_raw(it);
        default:
            return 1;
    }
}

int32_t vorn_bson_iterator_int_raw(const vorn_bson_iterator *it) {
    return load<int32_t>(vorn_bson_iterator_value(it));
}

int64_t vorn_bson_iterator_long_raw(const vorn_bson_iterator *it) {
    return load<int64_t>(vorn_bson_iterator_value(it));
}

double vorn_bson_iterator_double_raw(const vorn_bson_iterator *it) {
    return load<double>(vorn_bson_iterator_value(it));
}

int vorn_bson_iterator_bool_raw(const vorn_bson_iterator *it) {
    return *vorn_bson_iterator_value(it);
}

const char *vorn_bson_iterator_string(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_value(it) + 4;
}

// The stored prefix, which counts the terminator: "hi" gives 3.
int vorn_bson_iterator_string_len(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_int_raw(it);
}

// Other types give nullptr; code with scope has two four-byte sizes before its string, hence 8
// bytes in.
const char *vorn_bson_iterator_code(const vorn_bson_iterator *it) {
    switch (vorn_bson_iterator_type(it)) {
        case VORN_BSON_STRING:
        case VORN_BSON_CODE:
            return vorn_bson_iterator_value(it) + 4;
        case VORN_BSON_CODEWSCOPE:
            return vorn_bson_iterator_value(it) + 8;
        default:
            return nullptr;
    }
}

void vorn_bson_iterator_code_scope(const vorn_bson_iterator *it, vorn_bson *scope) {
    if (vorn_bson_iterator_type(it) != VORN_BSON_CODEWSCOPE) {
        vorn_bson_empty(scope);
        return;
    }
    const char *value = vorn_bson_iterator_value(it);
    // Value layout: total size, string length, code string, scope document; the scope starts after
    // the string, whose length counts its terminator, and is borrowed, not copied.
    int32_t code_size = load<int32_t>(value + 4);
    vorn_bson_init(scope, const_cast<char *>(value + 8 + code_size), 0);
}

int64_t vorn_bson_iterator_date(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_long_raw(it);
}

// Dates are milliseconds; the division truncates toward zero, so -1500 gives -1.
time_t vorn_bson_iterator_time_t(const vorn_bson_iterator *it) {
    return static_cast<time_t>(vorn_bson_iterator_date(it) / 1000);
}

// The length excludes the subtype byte at offset 4; the data starts after it at offset 5.
int vorn_bson_iterator_bin_len(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_int_raw(it);
}

char vorn_bson_iterator_bin_type(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_value(it)[4];
}

const char *vorn_bson_iterator_bin_data(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_value(it) + 5;
}

// Points at the 12 bytes in place, valid only as long as the document's memory is.
const vorn_bson_oid_t *vorn_bson_iterator_oid(const vorn_bson_iterator *it) {
    return reinterpret_cast<const vorn_bson_oid_t *>(vorn_bson_iterator_value(it));
}

const char *vorn_bson_iterator_regex(const vorn_bson_iterator *it) {
    return vorn_bson_iterator_value(it);
}

const char *vorn_bson_iterator_regex_opts(const vorn_bson_iterator *it) {
    const char *pattern = vorn_bson_iterator_value(it);
    return pattern + std::strlen(pattern) + 1;
}

// Borrowed view with owned 0: it lives only as long as the enclosing document's bytes.
void vorn_bson_iterator_subobject(const vorn_bson_iterator *it, vorn_bson *doc) {
    vorn_bson_init(doc, const_cast<char *>(vorn_bson_iterator_value(it)), 0);
}

void vorn_bson_iterator_subiterator(const vorn_bson_iterator *it, vorn_bson_iterator *sub) {
    vorn_bson_iterator_init(sub, vorn_bson_iterator_value(it));
}

// Scans linearly from the start on each call; the first element with the key wins and is left
// current, so the typed readers apply to it. Gives 0 when the key is absent.
int vorn_bson_find(vorn_bson_iterator *it, const vorn_bson *doc, const char *key) {
    VORN_ASSERT(doc);
    VORN_ASSERT(key);
    vorn_bson_iterator_init(it, doc->data);
    int type;
    // An unknown type gives -1 without moving: stop there instead of looping.
    while ((type = vorn_bson_iterator_next(it)) > 0) {
        if (std::strcmp(vorn_bson_iterator_key(it), key) == 0) return type;
    }
    return 0;
}

}  // extern "C"
