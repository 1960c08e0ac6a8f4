/* PHP values as BSON documents: the form in which events carry values of
 * the script (a statement's bound parameters as "QueryArgs"; later
 * backtraces and a function's arguments).
 *
 * Request thread only; buffers live on the request heap. */
#ifndef PHP_CORVATIDE_ZVAL_BSON_H
#define PHP_CORVATIDE_ZVAL_BSON_H

#include <cstddef>

#include "php.h"

/* A growing request-heap buffer: the bytes from `start` to `pos` are the
 * result; the caller frees `start` with efree. */
struct serialize_buffer {
    char *start;
    char *pos;
    char *end;
};

/* A buffer of `capacity` bytes (callers start with 1024). */
void vorn_serialize_buffer_init(serialize_buffer *buf, size_t capacity);

/* Appends one document of `table`'s elements. Elements: null, booleans,
 * integers (int64), doubles, strings (cut to 1024 bytes), arrays (a BSON
 * array when their keys are 0, 1, 2, ... in order, else a document),
 * objects (a document of their properties) and resources (their id, as an
 * int64). A table that is being written higher up (a reference cycle), and
 * one nested 32 levels deep, is written as null. Objects are read through
 * their property tables, never through user code. Integer keys become their
 * decimal text. A document stays below BSON's 16,000,000-byte limit: the
 * elements that would not fit are left out.
 *
 * Returns how many elements had the integer key equal to their position, or
 * -1 when an exception is pending afterwards (a property handler threw);
 * the document is complete either way. `unused` is kept for the callers
 * that pass a nesting hint. */
int vorn_zval_to_bson(serialize_buffer *buf, HashTable *table, int unused);

#endif /* PHP_CORVATIDE_ZVAL_BSON_H */
