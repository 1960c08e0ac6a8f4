// PHP values as BSON documents, written into a request-heap buffer.
// Request thread only.
#include "request/zval_bson.h"

#include <cstdint>
#include <cstring>

#include "zend_exceptions.h"

namespace {

constexpr size_t kStringLimit = 1024;
// Geometric growth up to here, then by what is needed (plus 1 KiB).
constexpr size_t kGrowthLimit = 1024 * 1024;
// BSON's own limit on a document.
constexpr size_t kDocumentLimit = 16000000;
// Nesting below this depth is written as null: a value graph that only a
// bound stops (arrays nested by a script loop) ends here.
constexpr int kDepthLimit = 32;
// Room an element may need besides its key (a string element is cut to
// 1 KiB) plus the closing bytes of every open document: an element is only
// started when it fits under the document limit with this to spare.
constexpr size_t kElementRoom = kStringLimit + 64 + kDepthLimit;

// One document tree being written: how deep the walk is, and whether the
// size limit has stopped it (the remaining elements are left out, every
// open document is still closed).
struct Walk {
    serialize_buffer *buf;
    int depth;
    bool full;
};

constexpr char kDouble = 0x01;
constexpr char kString = 0x02;
constexpr char kDocument = 0x03;
constexpr char kArray = 0x04;
constexpr char kBool = 0x08;
constexpr char kNull = 0x0A;
constexpr char kInt64 = 0x12;

void reserve(serialize_buffer *buf, size_t more) {
    size_t used = static_cast<size_t>(buf->pos - buf->start);
    size_t capacity = static_cast<size_t>(buf->end - buf->start);
    if (capacity - used >= more) return;
    size_t grown = capacity < kGrowthLimit ? capacity * 2 : capacity + 1024;
    while (grown - used < more) grown += more;
    buf->start = static_cast<char *>(erealloc(buf->start, grown));
    buf->pos = buf->start + used;
    buf->end = buf->start + grown;
}

void put_bytes(serialize_buffer *buf, const void *bytes, size_t length) {
    reserve(buf, length);
    std::memcpy(buf->pos, bytes, length);
    buf->pos += length;
}

void put_byte(serialize_buffer *buf, char byte) {
    put_bytes(buf, &byte, 1);
}

// BSON is little-endian, as are the machines the extension runs on.
void put_int32(serialize_buffer *buf, int32_t value) {
    put_bytes(buf, &value, sizeof(value));
}

void put_int64(serialize_buffer *buf, int64_t value) {
    put_bytes(buf, &value, sizeof(value));
}

// Whether the engine would unmangle `key` as a property name. Other keys that
// start with NUL (any array may have them, and an array cast to an object
// keeps them) are not handed to it: it raises a notice for each, through the
// script's error handler, and still returns the key itself.
bool is_mangled_property_name(const zend_string *key) {
    size_t length = ZSTR_LEN(key);
    const char *text = ZSTR_VAL(key);
    // "\0", a class name, "\0" and at least one byte more.
    if (length < 3 || text[0] != '\0' || text[1] == '\0') return false;
    return std::memchr(text + 1, '\0', length - 2) != nullptr;
}

// An element's type byte and key; returns the type byte's offset.
size_t put_key(serialize_buffer *buf, char type, zend_string *key, zend_ulong index) {
    size_t at = static_cast<size_t>(buf->pos - buf->start);
    put_byte(buf, type);
    if (key && is_mangled_property_name(key)) {
        // A private or protected property's table key ("\0Class\0name",
        // "\0*\0name"): its name.
        const char *class_name;
        const char *name;
        size_t name_length;
        zend_unmangle_property_name_ex(key, &class_name, &name, &name_length);
        put_bytes(buf, name, std::strlen(name));
    } else if (key) {
        // A key is a C string: it ends at its first NUL byte.
        put_bytes(buf, ZSTR_VAL(key), std::strlen(ZSTR_VAL(key)));
    } else {
        char digits[32];
        int length = snprintf(digits, sizeof(digits), ZEND_LONG_FMT, static_cast<zend_long>(index));
        put_bytes(buf, digits, static_cast<size_t>(length));
    }
    put_byte(buf, '\0');
    return at;
}

int write_document(Walk *walk, HashTable *table);

void write_nested(Walk *walk, zend_string *key, zend_ulong index, HashTable *table, bool is_array) {
    serialize_buffer *buf = walk->buf;
    // A table already being written higher up (a cycle), or one nested too
    // deep.
    if ((!(GC_FLAGS(table) & GC_IMMUTABLE) && GC_IS_RECURSIVE(table)) || walk->depth >= kDepthLimit) {
        put_key(buf, kNull, key, index);
        return;
    }
    size_t type_at = put_key(buf, is_array ? kArray : kDocument, key, index);
    if (!(GC_FLAGS(table) & GC_IMMUTABLE)) GC_PROTECT_RECURSION(table);
    walk->depth++;
    int sequential = write_document(walk, table);
    walk->depth--;
    if (!(GC_FLAGS(table) & GC_IMMUTABLE)) GC_UNPROTECT_RECURSION(table);
    if (is_array && sequential != static_cast<int>(zend_hash_num_elements(table))) buf->start[type_at] = kDocument;
}

// An object's own property table, as the engine's standard handler keeps
// it: no user code runs (no __get, no __debugInfo). Objects of internal
// classes with a handler of their own (ArrayObject, DateTime) build their
// table without user code too.
HashTable *object_properties(zend_object *object) {
    return object->handlers->get_properties(object);
}

void write_element(Walk *walk, zend_string *key, zend_ulong index, zval *value) {
    serialize_buffer *buf = walk->buf;
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_NULL:
            put_key(buf, kNull, key, index);
            break;
        case IS_FALSE:
        case IS_TRUE:
            put_key(buf, kBool, key, index);
            put_byte(buf, Z_TYPE_P(value) == IS_TRUE ? 1 : 0);
            break;
        case IS_LONG:
            put_key(buf, kInt64, key, index);
            put_int64(buf, Z_LVAL_P(value));
            break;
        case IS_DOUBLE: {
            double number = Z_DVAL_P(value);
            put_key(buf, kDouble, key, index);
            put_bytes(buf, &number, sizeof(number));
            break;
        }
        case IS_STRING: {
            size_t length = Z_STRLEN_P(value) < kStringLimit ? Z_STRLEN_P(value) : kStringLimit;
            put_key(buf, kString, key, index);
            put_int32(buf, static_cast<int32_t>(length + 1));
            put_bytes(buf, Z_STRVAL_P(value), length);
            put_byte(buf, '\0');
            break;
        }
        case IS_ARRAY:
            write_nested(walk, key, index, Z_ARRVAL_P(value), true);
            break;
        case IS_OBJECT: {
            HashTable *properties = object_properties(Z_OBJ_P(value));
            if (properties) {
                write_nested(walk, key, index, properties, false);
            } else {
                put_key(buf, kNull, key, index);
            }
            break;
        }
        case IS_RESOURCE:
            put_key(buf, kInt64, key, index);
            put_int64(buf, Z_RES_HANDLE_P(value));
            break;
        default:
            break;
    }
}

size_t key_length(zend_string *key) {
    return key ? std::strlen(ZSTR_VAL(key)) : 24;
}

int write_document(Walk *walk, HashTable *table) {
    serialize_buffer *buf = walk->buf;
    size_t length_at = static_cast<size_t>(buf->pos - buf->start);
    put_int32(buf, 0);
    int sequential = 0;
    zend_string *key;
    zend_ulong index;
    zval *value;
    // clang-format off
    ZEND_HASH_FOREACH_KEY_VAL_IND(table, index, key, value) {
        size_t used = static_cast<size_t>(buf->pos - buf->start);
        if (walk->full || used + key_length(key) + kElementRoom > kDocumentLimit) {
            walk->full = true;
            break;
        }
        if (!key && index == static_cast<zend_ulong>(sequential)) sequential++;
        write_element(walk, key, index, value);
        if (EG(exception)) break;
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    put_byte(buf, '\0');
    size_t length = static_cast<size_t>(buf->pos - buf->start) - length_at;
    // Too large for BSON: the length stays 0, which no reader accepts.
    if (length <= kDocumentLimit) {
        int32_t value32 = static_cast<int32_t>(length);
        std::memcpy(buf->start + length_at, &value32, sizeof(value32));
    }
    return sequential;
}

}  // namespace

void vorn_serialize_buffer_init(serialize_buffer *buf, size_t capacity) {
    if (capacity == 0) capacity = 1024;
    buf->start = static_cast<char *>(emalloc(capacity));
    buf->pos = buf->start;
    buf->end = buf->start + capacity;
}

int vorn_zval_to_bson(serialize_buffer *buf, HashTable *table, int unused) {
    static_cast<void>(unused);
    bool mark = !(GC_FLAGS(table) & GC_IMMUTABLE);
    if (mark) GC_PROTECT_RECURSION(table);
    Walk walk = {buf, 0, false};
    int sequential = write_document(&walk, table);
    if (mark) GC_UNPROTECT_RECURSION(table);
    return EG(exception) ? -1 : sequential;
}
