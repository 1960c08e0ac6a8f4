/* X-Trace metadata: the identity of a trace (task id) and of one point in it
 * (op id), its packed and text forms, random ids, and the per-thread trace
 * context. */
#ifndef VORN_METADATA_H
#define VORN_METADATA_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_MAX_TASK_ID_LEN 20
#define VORN_MAX_OP_ID_LEN 8
#define VORN_MAX_METADATA_PACK_LEN (VORN_MAX_TASK_ID_LEN + VORN_MAX_OP_ID_LEN + 2)
/* Buffer size callers use for the text form (61 needed for standard metadata). */
#define VORN_MAX_METADATA_STR_LEN 64
/* Longest text vorn_metadata_fromstr looks at; anything longer is refused. */
#define VORN_MAX_METADATA_TEXT_LEN 1025

#define VORN_METADATA_FLAG_SAMPLED 0x01

/* Copied by value; owns no memory. Used by one thread at a time. */
typedef struct vorn_metadata {
    uint8_t version;
    /* Bytes 0-19: task id area; bytes 20-27: op id area. */
    uint8_t ids[VORN_MAX_TASK_ID_LEN + VORN_MAX_OP_ID_LEN];
    size_t task_len;
    size_t op_len;
    uint8_t flags;
} vorn_metadata_t;

/* The id areas compared and tested whole, in a few word loads: the event
 * writer asks these on every append, so they are inline rather than calls.
 * vorn_metadata_is_valid and vorn_metadata_is_same are built on them. */
/* Non-zero when any byte of the task id area is set. */
static inline int vorn_metadata_has_task_id(const vorn_metadata_t *md) {
    uint64_t first, second;
    uint32_t last;
    memcpy(&first, md->ids, 8);
    memcpy(&second, md->ids + 8, 8);
    memcpy(&last, md->ids + 16, 4);
    return (first | second | last) != 0;
}

/* Non-zero when the whole task id areas of both records are equal. */
static inline int vorn_metadata_same_task_id(const vorn_metadata_t *a, const vorn_metadata_t *b) {
    uint64_t a_first, a_second, b_first, b_second;
    uint32_t a_last, b_last;
    memcpy(&a_first, a->ids, 8);
    memcpy(&b_first, b->ids, 8);
    memcpy(&a_second, a->ids + 8, 8);
    memcpy(&b_second, b->ids + 8, 8);
    memcpy(&a_last, a->ids + 16, 4);
    memcpy(&b_last, b->ids + 16, 4);
    return ((a_first ^ b_first) | (a_second ^ b_second) | (a_last ^ b_last)) == 0;
}

/* Non-zero when the whole op id areas of both records are equal. */
static inline int vorn_metadata_same_op_id(const vorn_metadata_t *a, const vorn_metadata_t *b) {
    uint64_t a_op, b_op;
    memcpy(&a_op, a->ids + VORN_MAX_TASK_ID_LEN, 8);
    memcpy(&b_op, b->ids + VORN_MAX_TASK_ID_LEN, 8);
    return a_op == b_op;
}

/* Metadata records. */
int vorn_metadata_init(vorn_metadata_t *md);
int vorn_metadata_destroy(vorn_metadata_t *md);
/* tmd: the record copied to; fmd: the record copied from. */
void vorn_metadata_copy(vorn_metadata_t *tmd, const vorn_metadata_t *fmd);
/* 1 when both records have the same version, flags, lengths and id areas
 * (every byte of them, beyond the lengths too), else 0. */
int vorn_metadata_is_same(const vorn_metadata_t *a, const vorn_metadata_t *b);
int vorn_metadata_is_valid(const vorn_metadata_t *md);
int vorn_metadata_is_sampled(const vorn_metadata_t *md);
/* Lengths the packed form cannot carry (task 4, 8, 12, 20; op 4, 8) are
 * refused with -1 and leave the record unchanged. */
int vorn_metadata_set_lengths(vorn_metadata_t *md, size_t task_len, size_t op_len);
/* Text form into buf of len bytes (at least 2 * packed length + 1). */
int vorn_metadata_tostr(const vorn_metadata_t *md, char *buf, size_t len);
/* Parses len characters (no terminator needed); a refused text changes nothing. */
int vorn_metadata_fromstr(vorn_metadata_t *md, const char *text, size_t len);

/* Hexadecimal conversion. vorn_btoh works from the last byte backwards, so
 * dst may be the same memory as src. */
void vorn_btoh(const void *src, char *dst, size_t n);
int vorn_htob(const char *text, size_t len, uint8_t *dst);

/* Random ids from the TLS library's generator: 1 on success, -1 when the
 * generator fails. */
int vorn_metadata_random(vorn_metadata_t *md);
int vorn_random_memory(void *buf, size_t n);
int vorn_random_task_id(uint8_t *buf);
int vorn_random_op_id(uint8_t *buf);

/* Per-thread trace context. */
void vorn_context_init_key(void);
vorn_metadata_t *vorn_context_get(void);
void vorn_context_set(const vorn_metadata_t *md);
int vorn_context_set_fromstr(const char *text, size_t len);
void vorn_context_clear(void);
int vorn_context_is_valid(void);
int vorn_context_is_sampled(void);
void vorn_context_destroy(vorn_metadata_t *md);

/* Small random numbers for sampling decisions (C library rand(), shared). */
int vorn_rand_get_value(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_METADATA_H */
