/* The BSON writer: elements go straight into one contiguous heap buffer that
 * grows by half again when full, so appending allocates nothing per element. */
#include "vorn/bson.h"

#include <malloc.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/assert_private.h"
#include "base/recycle_queue_private.h"
#include "bson/bson_private.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BSON numbers are written in host byte order");

namespace {

[[gnu::noinline, gnu::cold]] vorn_bson_buffer *grow(vorn_bson_buffer *b, int64_t used, int64_t n) {
    int64_t c = b->capacity + n;
    c += c / 2;
    // The capacity is a 32-bit field: a larger buffer cannot be described, so
    // it fails like a refused resize. The old memory stays with the buffer
    // either way, so the caller can still destroy it.
    char *p = c <= INT32_MAX ? static_cast<char *>(std::realloc(b->start, static_cast<size_t>(c))) : nullptr;
    if (!p) {
        vorn_bson_fatal_msg(0, "realloc() failed");
        return nullptr;
    }
    b->start = p;
    b->cur = p + used;
    b->capacity = static_cast<int32_t>(c);
    return b;
}

// Sizes are counted in 64 bits so that an oversized element fails instead of
// wrapping around.
inline vorn_bson_buffer *reserve(vorn_bson_buffer *b, int64_t n) {
    if (b->finished) {
        if (!b->start) vorn_bson_fatal_msg(0, "trying to append to finished buffer");
        return nullptr;
    }
    int64_t used = b->cur - b->start;
    if (__builtin_expect(used + n <= b->capacity, 1)) return b;
    return grow(b, used, n);
}

template <typename T>
inline void put(vorn_bson_buffer *b, T value) {
    std::memcpy(b->cur, &value, sizeof value);
    b->cur += sizeof value;
}

inline void put_bytes(vorn_bson_buffer *b, const void *data, size_t n) {
    std::memcpy(b->cur, data, n);
    b->cur += n;
}

// Type byte and key; room for the value (n bytes) is secured with them.
inline vorn_bson_buffer *start_element(vorn_bson_buffer *b, int type, const char *key, int64_t n) {
    VORN_ASSERT(b);
    VORN_ASSERT(key);
    size_t key_size = std::strlen(key) + 1;
    if (!reserve(b, static_cast<int64_t>(key_size) + n + 1)) return nullptr;
    *b->cur++ = static_cast<char>(type);
    put_bytes(b, key, key_size);
    return b;
}

// Fixed-size numbers, written in host (little-endian) byte order.
template <typename T>
vorn_bson_buffer *append_number(vorn_bson_buffer *b, int type, const char *key, T value) {
    if (!start_element(b, type, key, sizeof value)) return nullptr;
    put(b, value);
    return b;
}

// String, code and symbol: int32 size with the NUL, the text, NUL.
vorn_bson_buffer *append_text(vorn_bson_buffer *b, int type, const char *key, const char *text) {
    VORN_ASSERT(text);
    size_t size = std::strlen(text) + 1;
    if (!start_element(b, type, key, static_cast<int64_t>(size) + 4)) return nullptr;
    put(b, static_cast<int32_t>(size));
    put_bytes(b, text, size);
    return b;
}

vorn_bson_buffer *start_nested(vorn_bson_buffer *b, int type, const char *key) {
    VORN_ASSERT(b);
    // Beyond the depth limit the offset would overwrite stack_pos itself.
    if (b->stack_pos >= VORN_BSON_MAX_DEPTH || b->stack_pos < 0) return nullptr;
    if (!start_element(b, type, key, 4)) return nullptr;
    b->stack[b->stack_pos++] = static_cast<int32_t>(b->cur - b->start);
    put(b, int32_t{0});
    return b;
}

// Documents handed to a reporter are released by its sender thread. Freed
// there, each would go to that thread's cache and the producer's next buffer
// would come from the shared heap, costing several times a reused one; so
// their memory comes back here and the next buffer starts from it.
constexpr size_t kLargestRecycled = 4 * initialBufferSize;
RecycleQueue<256> recycled;

// Value size of the element at the iterator, or -1 for the end marker and
// unknown types.
int64_t element_value_size(const vorn_bson_iterator *it) {
    int type = vorn_bson_iterator_type(it);
    if (type <= 0) return -1;
    return vorn_bson_value_size(type, vorn_bson_iterator_value(it));
}

}  // namespace

extern "C" {

vorn_bson_buffer *vorn_bson_buffer_init(vorn_bson_buffer *b) {
    VORN_ASSERT(b);
    b->stack_pos = 0;
    b->start = static_cast<char *>(recycled.take());
    if (!b->start) b->start = static_cast<char *>(vorn_bson_malloc(initialBufferSize));
    if (!b->start) {
        // Looks destroyed: later appends fail and say so.
        b->cur = nullptr;
        b->capacity = 0;
        b->finished = 1;
        return nullptr;
    }
    b->cur = b->start + 4;
    b->capacity = initialBufferSize;
    b->finished = 0;
    return b;
}

void vorn_bson_recycle(char *data) {
    if (!data) return;
    size_t usable = malloc_usable_size(data);
    if (usable >= static_cast<size_t>(initialBufferSize) && usable <= kLargestRecycled && recycled.put(data)) return;
    std::free(data);
}

vorn_bson_buffer *vorn_bson_ensure_space(vorn_bson_buffer *b, int n) {
    VORN_ASSERT(b);
    return reserve(b, n);
}

char *vorn_bson_buffer_finish(vorn_bson_buffer *b) {
    VORN_ASSERT(b);
    if (b->finished) return b->start;
    if (!reserve(b, 1)) return nullptr;
    *b->cur++ = 0;
    int32_t size = static_cast<int32_t>(b->cur - b->start);
    std::memcpy(b->start, &size, 4);
    b->finished = 1;
    return b->start;
}

void vorn_bson_buffer_destroy(vorn_bson_buffer *b) {
    VORN_ASSERT(b);
    std::free(b->start);
    b->start = nullptr;
    b->cur = nullptr;
    b->finished = 1;
}

vorn_bson *vorn_bson_from_buffer(vorn_bson *doc, vorn_bson_buffer *b) {
    VORN_ASSERT(doc);
    char *data = vorn_bson_buffer_finish(b);
    if (!data) {
        doc->data = nullptr;
        doc->owned = 0;
        return nullptr;
    }
    vorn_bson_init(doc, data, 1);
    b->start = nullptr;
    b->cur = nullptr;
    return doc;
}

vorn_bson_buffer *vorn_bson_append_estart(vorn_bson_buffer *b, int type, const char *key, int n) {
    return start_element(b, type, key, n);
}

vorn_bson_buffer *vorn_bson_append_double(vorn_bson_buffer *b, const char *key, double d) {
    return append_number(b, VORN_BSON_DOUBLE, key, d);
}

vorn_bson_buffer *vorn_bson_append_string(vorn_bson_buffer *b, const char *key, const char *text) {
    return append_text(b, VORN_BSON_STRING, key, text);
}

vorn_bson_buffer *vorn_bson_append_code(vorn_bson_buffer *b, const char *key, const char *text) {
    return append_text(b, VORN_BSON_CODE, key, text);
}

vorn_bson_buffer *vorn_bson_append_symbol(vorn_bson_buffer *b, const char *key, const char *text) {
    return append_text(b, VORN_BSON_SYMBOL, key, text);
}

vorn_bson_buffer *vorn_bson_append_bson(vorn_bson_buffer *b, const char *key, const vorn_bson *doc) {
    VORN_ASSERT(doc && doc->data);
    int size = vorn_bson_size(doc);
    if (!start_element(b, VORN_BSON_OBJECT, key, size)) return nullptr;
    put_bytes(b, doc->data, static_cast<size_t>(size));
    return b;
}

vorn_bson_buffer *vorn_bson_append_binary(vorn_bson_buffer *b, const char *key, char subtype, const char *data,
                                          int len) {
    if (len < 0) return nullptr;
    VORN_ASSERT(data || len == 0);
    if (!start_element(b, VORN_BSON_BINDATA, key, int64_t{len} + 5)) return nullptr;
    put(b, int32_t{len});
    *b->cur++ = subtype;
    if (len) put_bytes(b, data, static_cast<size_t>(len));
    return b;
}

vorn_bson_buffer *vorn_bson_append_undefined(vorn_bson_buffer *b, const char *key) {
    return start_element(b, VORN_BSON_UNDEFINED, key, 0);
}

vorn_bson_buffer *vorn_bson_append_null(vorn_bson_buffer *b, const char *key) {
    return start_element(b, VORN_BSON_NULL, key, 0);
}

vorn_bson_buffer *vorn_bson_append_oid(vorn_bson_buffer *b, const char *key, const vorn_bson_oid_t *oid) {
    VORN_ASSERT(oid);
    if (!start_element(b, VORN_BSON_OID, key, 12)) return nullptr;
    put_bytes(b, oid->bytes, 12);
    return b;
}

vorn_bson_buffer *vorn_bson_append_bool(vorn_bson_buffer *b, const char *key, int value) {
    if (!start_element(b, VORN_BSON_BOOL, key, 1)) return nullptr;
    *b->cur++ = value != 0;
    return b;
}

vorn_bson_buffer *vorn_bson_append_date(vorn_bson_buffer *b, const char *key, int64_t millis) {
    return append_number(b, VORN_BSON_DATE, key, millis);
}

vorn_bson_buffer *vorn_bson_append_time_t(vorn_bson_buffer *b, const char *key, time_t seconds) {
    // Wraps like the hardware instead of overflowing for absurd times.
    return vorn_bson_append_date(b, key, static_cast<int64_t>(static_cast<uint64_t>(seconds) * 1000u));
}

vorn_bson_buffer *vorn_bson_append_regex(vorn_bson_buffer *b, const char *key, const char *pattern,
                                         const char *options) {
    VORN_ASSERT(pattern && options);
    size_t pattern_size = std::strlen(pattern) + 1;
    size_t options_size = std::strlen(options) + 1;
    if (!start_element(b, VORN_BSON_REGEX, key, static_cast<int64_t>(pattern_size + options_size))) return nullptr;
    put_bytes(b, pattern, pattern_size);
    put_bytes(b, options, options_size);
    return b;
}

vorn_bson_buffer *vorn_bson_append_code_w_scope(vorn_bson_buffer *b, const char *key, const char *code,
                                                const vorn_bson *scope) {
    VORN_ASSERT(code);
    VORN_ASSERT(scope && scope->data);
    size_t code_size = std::strlen(code) + 1;
    int scope_size = vorn_bson_size(scope);
    int64_t total = 8 + static_cast<int64_t>(code_size) + scope_size;
    if (!start_element(b, VORN_BSON_CODEWSCOPE, key, total)) return nullptr;
    put(b, static_cast<int32_t>(total));
    put(b, static_cast<int32_t>(code_size));
    put_bytes(b, code, code_size);
    put_bytes(b, scope->data, static_cast<size_t>(scope_size));
    return b;
}

vorn_bson_buffer *vorn_bson_append_int(vorn_bson_buffer *b, const char *key, int32_t value) {
    return append_number(b, VORN_BSON_INT, key, value);
}

vorn_bson_buffer *vorn_bson_append_long(vorn_bson_buffer *b, const char *key, int64_t value) {
    return append_number(b, VORN_BSON_LONG, key, value);
}

vorn_bson_buffer *vorn_bson_append_start_object(vorn_bson_buffer *b, const char *key) {
    return start_nested(b, VORN_BSON_OBJECT, key);
}

vorn_bson_buffer *vorn_bson_append_start_array(vorn_bson_buffer *b, const char *key) {
    return start_nested(b, VORN_BSON_ARRAY, key);
}

vorn_bson_buffer *vorn_bson_append_finish_object(vorn_bson_buffer *b) {
    VORN_ASSERT(b);
    // Nothing open: there is no length field to fill.
    if (b->stack_pos <= 0 || b->stack_pos > VORN_BSON_MAX_DEPTH) return nullptr;
    if (!reserve(b, 1)) return nullptr;
    *b->cur++ = 0;
    char *length_field = b->start + b->stack[--b->stack_pos];
    int32_t size = static_cast<int32_t>(b->cur - length_field);
    std::memcpy(length_field, &size, 4);
    return b;
}

vorn_bson_buffer *vorn_bson_append_element(vorn_bson_buffer *b, const char *name, const vorn_bson_iterator *it) {
    VORN_ASSERT(b);
    VORN_ASSERT(it);
    int64_t value_size = element_value_size(it);
    if (value_size < 0) return nullptr;
    if (!name) {
        const char *value = vorn_bson_iterator_value(it);
        int64_t element_size = (value - it->cur) + value_size;
        if (!reserve(b, element_size)) return nullptr;
        put_bytes(b, it->cur, static_cast<size_t>(element_size));
        return b;
    }
    if (!start_element(b, vorn_bson_iterator_type(it), name, value_size)) return nullptr;
    put_bytes(b, vorn_bson_iterator_value(it), static_cast<size_t>(value_size));
    return b;
}

void vorn_bson_append_byte(vorn_bson_buffer *b, char byte) {
    *b->cur++ = byte;
}

void vorn_bson_append(vorn_bson_buffer *b, const void *data, int n) {
    if (n > 0) put_bytes(b, data, static_cast<size_t>(n));
}

void vorn_bson_append32(vorn_bson_buffer *b, const void *data) {
    put_bytes(b, data, 4);
}

void vorn_bson_append64(vorn_bson_buffer *b, const void *data) {
    put_bytes(b, data, 8);
}

}  // extern "C"
