#define VORN_LOG_UNIT "vorn"
#include "vorn/event.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/assert_private.h"
#include "base/platform_private.h"
#include "lifecycle/reporter_registry_private.h"
#include "trace/hex_private.h"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/reporter.h"

namespace {

constexpr size_t kTaskArea = VORN_MAX_TASK_ID_LEN;
constexpr size_t kOpArea = VORN_MAX_OP_ID_LEN;
constexpr size_t kMaxInt64Group = 16;

uint8_t *task_id(vorn_metadata_t *md) {
    return md->ids;
}
uint8_t *op_id(vorn_metadata_t *md) {
    return md->ids + kTaskArea;
}
const uint8_t *op_id(const vorn_metadata_t *md) {
    return md->ids + kTaskArea;
}

// vorn_bson_ensure_space with its usual outcome, room to spare in an open
// buffer, decided here; every append asks it.
inline bool room_for(vorn_bson_buffer *b, int n) {
    if (!b->finished && (b->cur - b->start) + static_cast<int64_t>(n) <= b->capacity) return true;
    return vorn_bson_ensure_space(b, n) != nullptr;
}

// Whether a pair's element (key_len + len + 7 bytes) has a size the
// writer's 32-bit sizes can hold. Subtracted from the limit only once the
// key is known to be shorter: a key a few bytes short of it would otherwise
// admit any value.
inline bool pair_fits(size_t key_len, size_t len) {
    constexpr size_t kLimit = static_cast<size_t>(INT32_MAX) - 8;
    return key_len < kLimit && len < kLimit - key_len;
}

// Appends one value unless the event is a no-op (untraced request).
template <typename Append>
int add_if_valid(vorn_event_t *evt, const char *key, Append append) {
    VORN_ASSERT(evt);
    VORN_ASSERT(key);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    return append(&evt->buffer) ? 0 : -1;
}

// The first two elements of every event, "_V": "1" and "X-Trace": the
// metadata as text, laid out exactly as vorn_bson_append_string would, with
// the text written in place instead of measured and copied.
constexpr char kVersionElement[] =
    "\x02_V\0\x02\0\0\0"
    "1";                                      // with the literal's NUL: 10 bytes
constexpr char kXTraceKey[] = "\x02X-Trace";  // type byte and key, NUL included

// Fixed keys as they stand in a document: type byte, name, NUL (the
// literal's own NUL), so that writing one is a copy of known length.
constexpr char kEdgeKey[] =
    "\x02"
    "Edge";
constexpr char kHostnameKey[] =
    "\x02"
    "Hostname";
constexpr char kTidKey[] =
    "\x12"
    "TID";
constexpr char kTimestampKey[] =
    "\x12"
    "Timestamp_u";

#if defined(__SSE2__)
// The digits of the header and task id of the last trace this thread wrote
// an X-Trace text for: they stay the same for every event of a trace, and
// only the op id's and the flags' are written per event. Constant-initialised
// (no guard on each use); owned by its thread.
struct TaskDigits {
    uint64_t packed[3];  // the header byte and the task id, zero-padded
    char digits[48];     // 42 used
};
thread_local TaskDigits task_digits;

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kTaskDigits = 2 * (1 + kTaskArea);

// Writes the text vorn_metadata_tostr would for a record of the usual
// lengths: 2 * 30 digits and a NUL.
void write_usual_xtrace(const vorn_metadata_t *md, char *text) {
    // Header as packed: version, task-length code 3 (20 bytes), op-length
    // code 1 (8 bytes).
    unsigned char key_bytes[sizeof(uint64_t) * 3] = {};
    key_bytes[0] = static_cast<unsigned char>((md->version << 4) | 0x0B);
    std::memcpy(key_bytes + 1, md->ids, kTaskArea);
    uint64_t key[3];
    std::memcpy(key, key_bytes, sizeof key);
    TaskDigits &cached = task_digits;
    if (cached.packed[0] != key[0] || cached.packed[1] != key[1] || cached.packed[2] != key[2]) {
        vorn_btoh(key_bytes, cached.digits, 1 + kTaskArea);
        std::memcpy(cached.packed, key, sizeof key);
    }
    std::memcpy(text, cached.digits, kTaskDigits);
    vorn_hex_of_eight(op_id(md), text + kTaskDigits);
    char *flags = text + kTaskDigits + 2 * kOpArea;
    flags[0] = kHexDigits[md->flags >> 4];
    flags[1] = kHexDigits[md->flags & 0x0F];
    flags[2] = '\0';
}
#endif

// The record as text at `text` (VORN_MAX_METADATA_STR_LEN bytes of room).
bool write_xtrace(const vorn_metadata_t *md, char *text) {
#if defined(__SSE2__)
    if (md->task_len == kTaskArea && md->op_len == kOpArea) {
        write_usual_xtrace(md, text);
        return true;
    }
#endif
    return vorn_metadata_tostr(md, text, VORN_MAX_METADATA_STR_LEN) == 0;
}

bool start_document(vorn_bson_buffer *b, const vorn_metadata_t *md) {
    const size_t room = sizeof kVersionElement + sizeof kXTraceKey + 4 + VORN_MAX_METADATA_STR_LEN;
    if (!room_for(b, static_cast<int>(room))) return false;
    char *at = b->cur;
    std::memcpy(at, kVersionElement, sizeof kVersionElement);
    at += sizeof kVersionElement;
    std::memcpy(at, kXTraceKey, sizeof kXTraceKey);
    at += sizeof kXTraceKey;
    char *text = at + 4;
    if (!write_xtrace(md, text)) return false;
    const int32_t size = static_cast<int32_t>(2 * (md->task_len + md->op_len + 2) + 1);
    std::memcpy(at, &size, 4);
    b->cur = text + size;
    return true;
}

// n bytes, sizeof(Word) <= n <= 2 * sizeof(Word): the first and the last
// word, overlapping in the middle.
template <typename Word>
inline void copy_ends(char *to, const char *from, size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Keys and most values are a few bytes: copied inline instead of by a call
// into the library's general copy.
inline void copy_bytes(char *to, const char *from, size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copy_ends<uint64_t>(to, from, n);
    } else if (n >= 4) {
        copy_ends<uint32_t>(to, from, n);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The value of a string element at `at`: its size with the NUL, the text, NUL.
char *lay_text(char *at, const char *text, size_t len) {
    const int32_t size = static_cast<int32_t>(len + 1);
    std::memcpy(at, &size, 4);
    at += 4;
    copy_bytes(at, text, len);
    at[len] = '\0';
    return at + len + 1;
}

// The type byte, key and NUL of an element at `at`. Returns where its value
// goes.
char *lay_key(char *at, char type, const char *key, size_t key_len) {
    *at++ = type;
    copy_bytes(at, key, key_len);
    at[key_len] = '\0';
    return at + key_len + 1;
}

// Lays a string element out at `at`, where the caller secured the room:
// `head` holds the type byte, key and NUL (head_size bytes). Returns its end.
char *lay_string(char *at, const char *head, size_t head_size, const char *text, size_t len) {
    std::memcpy(at, head, head_size);
    return lay_text(at + head_size, text, len);
}

// The "Hostname" element: the same for the whole process (the name is read
// once at initialisation and a forked child inherits it), so it is laid out
// once. Built under the static's own initialisation guard.
struct HostnameElement {
    char bytes[sizeof kHostnameKey + 4 + sizeof vorn_hostname];
    size_t size;
    HostnameElement() {
        vorn_ensure_init();
        size_t len = strnlen(vorn_hostname, sizeof vorn_hostname - 1);
        size = static_cast<size_t>(lay_string(bytes, kHostnameKey, sizeof kHostnameKey, vorn_hostname, len) - bytes);
    }
};

const HostnameElement &hostname_element() {
    static const HostnameElement element;
    return element;
}

constexpr size_t kTimeElementsSize = sizeof kTidKey + sizeof kTimestampKey + 2 * sizeof(int64_t);

// "TID" and "Timestamp_u" at `at`, where the caller secured kTimeElementsSize
// bytes. Returns their end.
char *lay_time_elements(char *at) {
    // The thread id is stored as its 32-bit value widened, as before.
    const int64_t tid = static_cast<int32_t>(vorn_kernel_thread_id());
    struct timeval tv;
    vorn_gettimeofday(&tv);
    const int64_t micros = static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
    std::memcpy(at, kTidKey, sizeof kTidKey);
    at += sizeof kTidKey;
    std::memcpy(at, &tid, sizeof tid);
    at += sizeof tid;
    std::memcpy(at, kTimestampKey, sizeof kTimestampKey);
    at += sizeof kTimestampKey;
    std::memcpy(at, &micros, sizeof micros);
    return at + sizeof micros;
}

}  // namespace

int vorn_event_init(vorn_event_t *evt, const vorn_metadata_t *md, const unsigned char *new_op_id) {
    VORN_ASSERT(evt);
    VORN_ASSERT(md);
    evt->document = nullptr;
    // The parent's record with an op id of the event's own.
    evt->metadata = *md;
    if (new_op_id)
        std::memcpy(op_id(&evt->metadata), new_op_id, kOpArea);
    else
        vorn_random_op_id(op_id(&evt->metadata));

    if (!vorn_bson_buffer_init(&evt->buffer)) {
        vorn_metadata_destroy(&evt->metadata);
        return -1;
    }
    if (!start_document(&evt->buffer, &evt->metadata)) {
        vorn_bson_buffer_destroy(&evt->buffer);
        vorn_metadata_destroy(&evt->metadata);
        return -1;
    }
    return 0;
}

int vorn_metadata_create_event(const vorn_metadata_t *md, vorn_event_t *evt) {
    if (vorn_event_init(evt, md, nullptr) != 0) return -1;
    if (vorn_event_add_edge(evt, md) != 0) {
        vorn_event_destroy(evt);
        return -1;
    }
    return 0;
}

int vorn_event_destroy(vorn_event_t *evt) {
    VORN_ASSERT(evt);
    // A sent event's document went to the reporter: nothing left to free.
    if (evt->buffer.start) vorn_bson_buffer_destroy(&evt->buffer);
    evt->document = nullptr;
    vorn_metadata_destroy(&evt->metadata);
    return 0;
}

const char *vorn_event_xtrace(const vorn_event_t *evt, size_t *len) {
    VORN_ASSERT(evt);
    VORN_ASSERT(len);
    *len = 0;
    // Laid out by start_document after the document's own size.
    const char *start = evt->buffer.start;
    if (!start || !vorn_metadata_has_task_id(&evt->metadata)) return nullptr;
    const char *size_at = start + 4 + sizeof kVersionElement + sizeof kXTraceKey;
    int32_t size;
    std::memcpy(&size, size_at, 4);
    if (size < 1) return nullptr;
    *len = static_cast<size_t>(size) - 1;
    return size_at + 4;
}

int vorn_event_add_info(vorn_event_t *evt, const char *key, const char *value) {
    if (!value) return 0;
    VORN_ASSERT(key);
    return vorn_event_add_info_n(evt, key, std::strlen(key), value, std::strlen(value));
}

int vorn_event_add_info_n(vorn_event_t *evt, const char *key, size_t key_len, const char *value, size_t len) {
    if (!value) return 0;
    VORN_ASSERT(evt);
    VORN_ASSERT(key);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    vorn_bson_buffer *b = &evt->buffer;
    if (!pair_fits(key_len, len)) return -1;
    if (!room_for(b, static_cast<int>(key_len + len + 7))) return -1;
    b->cur = lay_text(lay_key(b->cur, VORN_BSON_STRING, key, key_len), value, len);
    return 0;
}

char *vorn_event_extend(vorn_event_t *evt, size_t size) {
    VORN_ASSERT(evt);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return nullptr;
    vorn_bson_buffer *b = &evt->buffer;
    if (size > static_cast<size_t>(INT32_MAX) || !room_for(b, static_cast<int>(size))) return nullptr;
    char *at = b->cur;
    b->cur += size;
    return at;
}

int vorn_event_add_elements(vorn_event_t *evt, const void *elements, size_t size) {
    VORN_ASSERT(evt);
    VORN_ASSERT(elements || size == 0);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    char *at = vorn_event_extend(evt, size);
    if (!at) return -1;
    std::memcpy(at, elements, size);
    return 0;
}

int vorn_event_add_info_binary(vorn_event_t *evt, const char *key, const char *value, size_t len) {
    if (!value) return 0;
    VORN_ASSERT(evt);
    VORN_ASSERT(key);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    // Laid out as vorn_bson_append_binary would with subtype 0: the database
    // and cache spans carry their queries, keys and hosts this way.
    const size_t key_len = std::strlen(key);
    vorn_bson_buffer *b = &evt->buffer;
    if (!pair_fits(key_len, len)) return -1;
    if (!room_for(b, static_cast<int>(key_len + len + 7))) return -1;
    char *at = lay_key(b->cur, VORN_BSON_BINDATA, key, key_len);
    const int32_t size = static_cast<int32_t>(len);
    std::memcpy(at, &size, 4);
    at[4] = 0;  // subtype: generic binary
    at += 5;
    copy_bytes(at, value, len);
    b->cur = at + len;
    return 0;
}

int vorn_event_add_info_bson(vorn_event_t *evt, const char *key, const vorn_bson *value) {
    if (!value) return 0;
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_bson(b, key, value); });
}

int vorn_event_add_info_bool(vorn_event_t *evt, const char *key, int value) {
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_bool(b, key, value); });
}

int vorn_event_add_info_int64(vorn_event_t *evt, const char *key, int64_t value) {
    VORN_ASSERT(evt);
    VORN_ASSERT(key);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    // One reservation and stores of known length (every event has several).
    const size_t key_size = std::strlen(key) + 1;
    vorn_bson_buffer *b = &evt->buffer;
    if (key_size >= static_cast<size_t>(INT32_MAX) - 9 || !room_for(b, static_cast<int>(1 + key_size + sizeof value)))
        return -1;
    *b->cur++ = VORN_BSON_LONG;
    std::memcpy(b->cur, key, key_size);
    std::memcpy(b->cur + key_size, &value, sizeof value);
    b->cur += key_size + sizeof value;
    return 0;
}

int vorn_event_add_info_int64s(vorn_event_t *evt, const vorn_event_int64_t *fields, size_t count) {
    VORN_ASSERT(evt);
    VORN_ASSERT(fields || count == 0);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    // Measured once, written under one reservation: a group of numbers (the
    // memory figures of every PHP event) costs little more than one.
    size_t key_sizes[kMaxInt64Group];
    if (count > kMaxInt64Group) return -1;
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        VORN_ASSERT(fields[i].key);
        key_sizes[i] = std::strlen(fields[i].key) + 1;
        total += 1 + key_sizes[i] + sizeof(int64_t);
    }
    vorn_bson_buffer *b = &evt->buffer;
    if (total > static_cast<size_t>(INT32_MAX) || !room_for(b, static_cast<int>(total))) return -1;
    char *at = b->cur;
    for (size_t i = 0; i < count; i++) {
        *at++ = VORN_BSON_LONG;
        std::memcpy(at, fields[i].key, key_sizes[i]);
        at += key_sizes[i];
        std::memcpy(at, &fields[i].value, sizeof(int64_t));
        at += sizeof(int64_t);
    }
    b->cur = at;
    return 0;
}

int vorn_event_add_info_double(vorn_event_t *evt, const char *key, double value) {
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_double(b, key, value); });
}

int vorn_event_add_edge(vorn_event_t *evt, const vorn_metadata_t *md) {
    VORN_ASSERT(evt);
    VORN_ASSERT(md);
    const vorn_metadata_t *evt_md = &evt->metadata;
    if (!vorn_metadata_has_task_id(evt_md)) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Attempt to add an edge with invalid metadata - ignored");
        return 0;
    }
    if (!vorn_metadata_same_task_id(evt_md, md)) return -1;
    // Laid out as vorn_bson_append_string would, the digits written in place.
    VORN_ASSERT(evt_md->op_len <= kOpArea);
    const size_t digits = 2 * evt_md->op_len;
    vorn_bson_buffer *b = &evt->buffer;
    if (!room_for(b, static_cast<int>(sizeof kEdgeKey + 4 + digits + 1))) return -1;
    char *at = b->cur;
    std::memcpy(at, kEdgeKey, sizeof kEdgeKey);
    at += sizeof kEdgeKey;
    const int32_t size = static_cast<int32_t>(digits + 1);
    std::memcpy(at, &size, 4);
    at += 4;
#if defined(__SSE2__)
    if (digits == 16)
        vorn_hex_of_eight(op_id(md), at);
    else
#endif
        vorn_btoh(op_id(md), at, evt_md->op_len);
    at[digits] = '\0';
    b->cur = at + digits + 1;
    return 0;
}

int vorn_event_add_edge_fromstr(vorn_event_t *evt, const char *text, size_t len) {
    VORN_ASSERT(evt);
    VORN_ASSERT(text);
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    int rc = vorn_metadata_fromstr(&md, text, len) == 0 ? vorn_event_add_edge(evt, &md) : -1;
    vorn_metadata_destroy(&md);
    return rc;
}

int vorn_event_add_timestamp(vorn_event_t *evt) {
    VORN_ASSERT(evt);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    vorn_bson_buffer *b = &evt->buffer;
    if (!room_for(b, static_cast<int>(kTimeElementsSize))) return -1;
    b->cur = lay_time_elements(b->cur);
    return 0;
}

int vorn_event_add_hostname(vorn_event_t *evt) {
    VORN_ASSERT(evt);
    if (!vorn_metadata_has_task_id(&evt->metadata)) return 0;
    const HostnameElement &element = hostname_element();
    vorn_bson_buffer *b = &evt->buffer;
    if (!room_for(b, static_cast<int>(element.size))) return -1;
    std::memcpy(b->cur, element.bytes, element.size);
    b->cur += element.size;
    return 0;
}

int vorn_event_send(int channel, vorn_event_t *evt, vorn_metadata_t *md) {
    // A forked child must not send through the parent's reporter.
    if (vorn_process_id() != cur_reporter_pid.load()) vorn_init(nullptr);

    if (!md || !evt) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Send failed - missing parameters");
        return VORN_SEND_MISSING_PARAMS;
    }
    char md_text[VORN_MAX_METADATA_STR_LEN];
    if (!vorn_metadata_has_task_id(md)) {
        vorn_metadata_tostr(md, md_text, sizeof(md_text));
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Send aborted - invalid metadata \"%s\"", md_text);
        return 0;
    }
    size_t task_len = md->task_len < kTaskArea ? md->task_len : kTaskArea;
    size_t op_len = md->op_len < kOpArea ? md->op_len : kOpArea;
    // Ids of the usual lengths fill their areas: compared whole, inline.
    bool other_task = task_len == kTaskArea ? !vorn_metadata_same_task_id(md, &evt->metadata)
                                            : std::memcmp(task_id(md), task_id(&evt->metadata), task_len) != 0;
    bool same_op = !other_task && (op_len == kOpArea ? vorn_metadata_same_op_id(md, &evt->metadata)
                                                     : std::memcmp(op_id(md), op_id(&evt->metadata), op_len) == 0);
    if (other_task || same_op) {
        char evt_text[VORN_MAX_METADATA_STR_LEN];
        vorn_metadata_tostr(md, md_text, sizeof(md_text));
        vorn_metadata_tostr(&evt->metadata, evt_text, sizeof(evt_text));
        if (other_task)
            VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR,
                          "Send aborted - metadata \"%s\" has different task ID than event's \"%s\" of len %lu",
                          md_text, evt_text, static_cast<unsigned long>(md->task_len));
        else
            VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR,
                          "Send aborted - metadata \"%s\" has duplicate op ID as event's of \"%s\" of len %lu", md_text,
                          evt_text, static_cast<unsigned long>(md->op_len));
        return -1;
    }

    // The thread id, the time and the host end every event: laid out with
    // the document's closing byte under one reservation, so that finishing
    // below cannot fail.
    const HostnameElement &hostname = hostname_element();
    vorn_bson_buffer *b = &evt->buffer;
    if (!room_for(b, static_cast<int>(kTimeElementsSize + hostname.size + 1))) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send aborted - failed to add timestamp and hostname");
        return -1;
    }
    char *at = lay_time_elements(b->cur);
    std::memcpy(at, hostname.bytes, hostname.size);
    at += hostname.size;
    // Finished here as vorn_bson_buffer_finish would: the closing byte, then
    // the size in front.
    *at++ = '\0';
    char *document = b->start;
    const int32_t size = static_cast<int32_t>(at - document);
    std::memcpy(document, &size, 4);

    // The sender's metadata names this event from now on, so the next event
    // gets an edge to it even if delivery below fails.
    std::memcpy(op_id(md), op_id(&evt->metadata), kOpArea);

    // The document's memory goes to the reporter as it is (a queue keeps it
    // instead of a copy); the finished, emptied buffer refuses appends.
    b->start = nullptr;
    b->cur = nullptr;
    b->finished = 1;
    int rc = vorn_raw_send_owned(channel, document, static_cast<size_t>(size));
    if (rc < 0) VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send failed - reporter returned %d", rc);
    return rc;
}

int vorn_gettimeofday(struct timeval *tv) {
    return gettimeofday(tv, nullptr);
}

int vorn_rum_create_digest(const void *data, size_t len, unsigned char *digest, unsigned int *digest_len) {
    VORN_ASSERT(digest);
    VORN_ASSERT(digest_len);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return -1;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, "RUM", 3) == 1 &&
              (len == 0 || EVP_DigestUpdate(ctx, data, len) == 1) && EVP_DigestFinal_ex(ctx, digest, digest_len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : -1;
}

char *vorn_bson_lay_string(char *at, const char *key, size_t key_len, const char *text, size_t len) {
    return lay_text(lay_key(at, VORN_BSON_STRING, key, key_len), text, len);
}
