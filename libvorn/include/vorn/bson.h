/* BSON documents: a growable writer, a read-only document view, an element
 * iterator, a printer and a replaceable error handler.
 *
 * The reader trusts its input: it is used only on documents this writer
 * produced and checks no bounds. */
#ifndef VORN_BSON_H
#define VORN_BSON_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element type bytes. */
enum vorn_bson_type {
    VORN_BSON_EOO = 0x00,
    VORN_BSON_DOUBLE = 0x01,
    VORN_BSON_STRING = 0x02,
    VORN_BSON_OBJECT = 0x03,
    VORN_BSON_ARRAY = 0x04,
    VORN_BSON_BINDATA = 0x05,
    VORN_BSON_UNDEFINED = 0x06,
    VORN_BSON_OID = 0x07,
    VORN_BSON_BOOL = 0x08,
    VORN_BSON_DATE = 0x09,
    VORN_BSON_NULL = 0x0A,
    VORN_BSON_REGEX = 0x0B,
    VORN_BSON_DBREF = 0x0C,
    VORN_BSON_CODE = 0x0D,
    VORN_BSON_SYMBOL = 0x0E,
    VORN_BSON_CODEWSCOPE = 0x0F,
    VORN_BSON_INT = 0x10,
    VORN_BSON_TIMESTAMP = 0x11,
    VORN_BSON_LONG = 0x12
};

#define VORN_BSON_MAX_DEPTH 32 /* sub-documents and arrays open at once */

/* A document being written. Owned by one thread at a time. */
typedef struct vorn_bson_buffer {
    char *start; /* heap memory; the first 4 bytes hold the length. Null after destruction. */
    char *cur;   /* next write position */
    int32_t capacity;
    int32_t finished;                   /* 1 after finishing or destruction */
    int32_t stack[VORN_BSON_MAX_DEPTH]; /* offsets from start of the open length fields */
    int32_t stack_pos;
} vorn_bson_buffer;

/* A complete document to read. */
typedef struct vorn_bson {
    char *data;
    int owned; /* 1: vorn_bson_destroy releases data */
} vorn_bson;

typedef struct vorn_bson_iterator {
    const char *cur; /* type byte of the current element */
    int first;       /* 1 until the first advance */
} vorn_bson_iterator;

/* Byte-aligned: the iterator hands out pointers into documents. */
typedef struct vorn_bson_oid_t {
    char bytes[12];
} vorn_bson_oid_t;

typedef void (*vorn_bson_err_handler)(const char *message);

/* "0" to "999", each in a 4-byte slot with its NUL. */
extern const char vorn_bson_numstrs[1000][4];

/* Writing. Appends return the buffer, or null with nothing written. */
vorn_bson_buffer *vorn_bson_buffer_init(vorn_bson_buffer *b);
vorn_bson_buffer *vorn_bson_ensure_space(vorn_bson_buffer *b, int n);
char *vorn_bson_buffer_finish(vorn_bson_buffer *b);
void vorn_bson_buffer_destroy(vorn_bson_buffer *b);

vorn_bson_buffer *vorn_bson_append_estart(vorn_bson_buffer *b, int type, const char *key, int n);
vorn_bson_buffer *vorn_bson_append_double(vorn_bson_buffer *b, const char *key, double d);
vorn_bson_buffer *vorn_bson_append_string(vorn_bson_buffer *b, const char *key, const char *text);
vorn_bson_buffer *vorn_bson_append_bson(vorn_bson_buffer *b, const char *key, const vorn_bson *doc);
vorn_bson_buffer *vorn_bson_append_binary(vorn_bson_buffer *b, const char *key, char subtype, const char *data,
                                          int len);
vorn_bson_buffer *vorn_bson_append_undefined(vorn_bson_buffer *b, const char *key);
vorn_bson_buffer *vorn_bson_append_oid(vorn_bson_buffer *b, const char *key, const vorn_bson_oid_t *oid);
vorn_bson_buffer *vorn_bson_append_bool(vorn_bson_buffer *b, const char *key, int value);
vorn_bson_buffer *vorn_bson_append_date(vorn_bson_buffer *b, const char *key, int64_t millis);
vorn_bson_buffer *vorn_bson_append_time_t(vorn_bson_buffer *b, const char *key, time_t seconds);
vorn_bson_buffer *vorn_bson_append_null(vorn_bson_buffer *b, const char *key);
vorn_bson_buffer *vorn_bson_append_regex(vorn_bson_buffer *b, const char *key, const char *pattern,
                                         const char *options);
vorn_bson_buffer *vorn_bson_append_code(vorn_bson_buffer *b, const char *key, const char *text);
vorn_bson_buffer *vorn_bson_append_symbol(vorn_bson_buffer *b, const char *key, const char *text);
vorn_bson_buffer *vorn_bson_append_code_w_scope(vorn_bson_buffer *b, const char *key, const char *code,
                                                const vorn_bson *scope);
vorn_bson_buffer *vorn_bson_append_int(vorn_bson_buffer *b, const char *key, int32_t value);
vorn_bson_buffer *vorn_bson_append_long(vorn_bson_buffer *b, const char *key, int64_t value);
vorn_bson_buffer *vorn_bson_append_start_object(vorn_bson_buffer *b, const char *key);
vorn_bson_buffer *vorn_bson_append_start_array(vorn_bson_buffer *b, const char *key);
vorn_bson_buffer *vorn_bson_append_finish_object(vorn_bson_buffer *b);
vorn_bson_buffer *vorn_bson_append_element(vorn_bson_buffer *b, const char *name, const vorn_bson_iterator *it);

/* Raw writers: no room check, call after vorn_bson_ensure_space. */
void vorn_bson_append_byte(vorn_bson_buffer *b, char byte);
void vorn_bson_append(vorn_bson_buffer *b, const void *data, int n);
void vorn_bson_append32(vorn_bson_buffer *b, const void *data);
void vorn_bson_append64(vorn_bson_buffer *b, const void *data);
/* Lays a string element out at `at`, outside any buffer: the caller secured
 * key_len + len + 7 bytes. Returns the element's end. */
char *vorn_bson_lay_string(char *at, const char *key, size_t key_len, const char *text, size_t len);

/* Moves the finished document's memory from b to doc (owned). b keeps no
 * pointer to it afterwards, so destroying b by mistake frees nothing twice. */
vorn_bson *vorn_bson_from_buffer(vorn_bson *doc, vorn_bson_buffer *b);

/* Reading. */
vorn_bson *vorn_bson_init(vorn_bson *doc, char *data, int owned);
vorn_bson *vorn_bson_init_safe(vorn_bson *doc, char *data, int owned, size_t len);
vorn_bson *vorn_bson_empty(vorn_bson *doc);
int vorn_bson_size(const vorn_bson *doc);
int vorn_bson_size_from_buffer(const char *data);
int vorn_bson_copy(vorn_bson *dst, const vorn_bson *src);
void vorn_bson_destroy(vorn_bson *doc);

void vorn_bson_iterator_init(vorn_bson_iterator *it, const char *data);
int vorn_bson_iterator_next(vorn_bson_iterator *it);
int vorn_bson_iterator_more(const vorn_bson_iterator *it);
int vorn_bson_iterator_type(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_key(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_value(const vorn_bson_iterator *it);

int32_t vorn_bson_iterator_int(const vorn_bson_iterator *it);
int64_t vorn_bson_iterator_long(const vorn_bson_iterator *it);
double vorn_bson_iterator_double(const vorn_bson_iterator *it);
int vorn_bson_iterator_bool(const vorn_bson_iterator *it);
int32_t vorn_bson_iterator_int_raw(const vorn_bson_iterator *it);
int64_t vorn_bson_iterator_long_raw(const vorn_bson_iterator *it);
double vorn_bson_iterator_double_raw(const vorn_bson_iterator *it);
int vorn_bson_iterator_bool_raw(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_string(const vorn_bson_iterator *it);
int vorn_bson_iterator_string_len(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_code(const vorn_bson_iterator *it);
void vorn_bson_iterator_code_scope(const vorn_bson_iterator *it, vorn_bson *scope);
int64_t vorn_bson_iterator_date(const vorn_bson_iterator *it);
time_t vorn_bson_iterator_time_t(const vorn_bson_iterator *it);
int vorn_bson_iterator_bin_len(const vorn_bson_iterator *it);
char vorn_bson_iterator_bin_type(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_bin_data(const vorn_bson_iterator *it);
const vorn_bson_oid_t *vorn_bson_iterator_oid(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_regex(const vorn_bson_iterator *it);
const char *vorn_bson_iterator_regex_opts(const vorn_bson_iterator *it);
void vorn_bson_iterator_subobject(const vorn_bson_iterator *it, vorn_bson *doc);
void vorn_bson_iterator_subiterator(const vorn_bson_iterator *it, vorn_bson_iterator *sub);

/* Type of the first element named key, 0 when there is none. */
int vorn_bson_find(vorn_bson_iterator *it, const vorn_bson *doc, const char *key);

/* Printing to standard output, one element a line. */
void vorn_bson_print(const vorn_bson *doc);
void vorn_bson_print_raw(const char *data, int depth);

/* Object ids. text holds 24 hexadecimal digits (and a NUL when written). */
void vorn_bson_oid_to_string(const vorn_bson_oid_t *oid, char *text);
void vorn_bson_oid_from_string(vorn_bson_oid_t *oid, const char *text);
time_t vorn_bson_oid_generated_time(const vorn_bson_oid_t *oid);

/* Errors and memory. Set the handler once, before other threads write. */
vorn_bson_err_handler vorn_set_bson_err_handler(vorn_bson_err_handler fn);
int vorn_bson_fatal_msg(int ok, const char *message);
int vorn_bson_fatal(int ok);
void *vorn_bson_malloc(size_t n);

/* n in decimal with a NUL; text needs room for 12 bytes. */
void vorn_bson_numstr(char *text, int n);

#ifdef __cplusplus
}
#endif

#endif
