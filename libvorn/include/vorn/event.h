/* Trace events: a BSON document carrying its own X-Trace metadata, built by
 * the caller and handed to the current reporter once. */
#ifndef VORN_EVENT_H
#define VORN_EVENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "vorn/bson.h"
#include "vorn/metadata.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorn_event {
    vorn_metadata_t metadata; /* first, so metadata calls apply to an event */
    vorn_bson_buffer buffer;
    char *document; /* NULL: a sent document's memory goes to the reporter */
} vorn_event_t;

/* Starts an event under parent `md`; `op_id` (8 bytes) may be NULL for a
 * random one. Writes "_V" and "X-Trace"; adds no edge. */
int vorn_event_init(vorn_event_t *evt, const vorn_metadata_t *md, const unsigned char *op_id);

/* vorn_event_init with a random op id plus an edge to `md`. */
int vorn_metadata_create_event(const vorn_metadata_t *md, vorn_event_t *evt);

int vorn_event_destroy(vorn_event_t *evt);

/* The event's "X-Trace" text where its document holds it (not
 * NUL-terminated; its length in *len), or NULL when the event has no
 * document (sent, or its metadata invalid). */
const char *vorn_event_xtrace(const vorn_event_t *evt, size_t *len);

/* Each does nothing and returns 0 when the event's metadata is invalid or
 * (for pointer values) the value is NULL; -1 when the append fails. */
int vorn_event_add_info(vorn_event_t *evt, const char *key, const char *value);
/* vorn_event_add_info with the key's and the value's lengths given (neither
 * counting a NUL; the value must not contain one). */
int vorn_event_add_info_n(vorn_event_t *evt, const char *key, size_t key_len, const char *value, size_t len);
/* Room for `size` more bytes at the end of the document, which the caller
 * fills at once with complete BSON elements: where they go, or NULL when the
 * event's metadata is invalid or the room cannot be had. */
char *vorn_event_extend(vorn_event_t *evt, size_t size);
/* Appends `size` bytes of complete BSON elements laid out by the caller. */
int vorn_event_add_elements(vorn_event_t *evt, const void *elements, size_t size);
int vorn_event_add_info_binary(vorn_event_t *evt, const char *key, const char *value, size_t len);
int vorn_event_add_info_bson(vorn_event_t *evt, const char *key, const vorn_bson *value);
int vorn_event_add_info_bool(vorn_event_t *evt, const char *key, int value);
int vorn_event_add_info_int64(vorn_event_t *evt, const char *key, int64_t value);
int vorn_event_add_info_double(vorn_event_t *evt, const char *key, double value);

/* A key and a 64-bit integer for vorn_event_add_info_int64s. */
typedef struct vorn_event_int64 {
    const char *key;
    int64_t value;
} vorn_event_int64_t;
/* The same as vorn_event_add_info_int64 for each of `count` (at most 16)
 * fields in turn, with one check and one reservation; -1 and nothing
 * written when they do not fit. */
int vorn_event_add_info_int64s(vorn_event_t *evt, const vorn_event_int64_t *fields, size_t count);

/* Appends "Edge" = md's op id; -1 when md belongs to another task. */
int vorn_event_add_edge(vorn_event_t *evt, const vorn_metadata_t *md);
int vorn_event_add_edge_fromstr(vorn_event_t *evt, const char *text, size_t len);

int vorn_event_add_timestamp(vorn_event_t *evt);
int vorn_event_add_hostname(vorn_event_t *evt);

/* Completes the event, advances `md` to it and sends it on `channel`.
 * Bytes accepted; 0 for invalid `md`; -1 task mismatch, duplicate op id or
 * finishing failure; -100/-101/-102 as in vorn/reporter.h. */
int vorn_event_send(int channel, vorn_event_t *evt, vorn_metadata_t *md);

int vorn_gettimeofday(struct timeval *tv);

/* SHA-1 of "RUM" followed by `data`; `digest` needs 20 bytes. */
int vorn_rum_create_digest(const void *data, size_t len, unsigned char *digest, unsigned int *digest_len);

#ifdef __cplusplus
}
#endif

#endif /* VORN_EVENT_H */
