#define VORN_LOG_UNIT "vorn"
#include "vorn/event.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>

#include "base/assert_private.h"
#include "base/platform_private.h"
#include "lifecycle/reporter_registry_private.h"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/reporter.h"

namespace {

constexpr size_t kTaskArea = VORN_MAX_TASK_ID_LEN;
constexpr size_t kOpArea = VORN_MAX_OP_ID_LEN;

uint8_t *task_id(vorn_metadata_t *md) {
    return md->ids;
}
const uint8_t *task_id(const vorn_metadata_t *md) {
    return md->ids;
}
uint8_t *op_id(vorn_metadata_t *md) {
    return md->ids + kTaskArea;
}
const uint8_t *op_id(const vorn_metadata_t *md) {
    return md->ids + kTaskArea;
}

// Appends one value unless the event is a no-op (untraced request).
template <typename Append>
int add_if_valid(vorn_event_t *evt, const char *key, Append append) {
    VORN_ASSERT(evt);
    VORN_ASSERT(key);
    if (!vorn_metadata_is_valid(&evt->metadata)) return 0;
    return append(&evt->buffer) ? 0 : -1;
}

}  // namespace

int vorn_event_init(vorn_event_t *evt, const vorn_metadata_t *md, const unsigned char *new_op_id) {
    VORN_ASSERT(evt);
    VORN_ASSERT(md);
    evt->document = nullptr;
    vorn_metadata_init(&evt->metadata);
    evt->metadata.version = md->version;
    evt->metadata.task_len = md->task_len;
    evt->metadata.op_len = md->op_len;
    evt->metadata.flags = md->flags;
    std::memcpy(task_id(&evt->metadata), task_id(md), kTaskArea);
    if (new_op_id)
        std::memcpy(op_id(&evt->metadata), new_op_id, kOpArea);
    else
        vorn_random_op_id(op_id(&evt->metadata));

    if (!vorn_bson_buffer_init(&evt->buffer)) {
        vorn_metadata_destroy(&evt->metadata);
        return -1;
    }
    char text[VORN_MAX_METADATA_STR_LEN];
    if (!vorn_bson_append_string(&evt->buffer, "_V", "1") ||
        vorn_metadata_tostr(&evt->metadata, text, sizeof(text)) != 0 ||
        !vorn_bson_append_string(&evt->buffer, "X-Trace", text)) {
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
    // `document` is the buffer's own memory once sent: one release covers both.
    vorn_bson_buffer_destroy(&evt->buffer);
    evt->document = nullptr;
    vorn_metadata_destroy(&evt->metadata);
    return 0;
}

int vorn_event_add_info(vorn_event_t *evt, const char *key, const char *value) {
    if (!value) return 0;
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_string(b, key, value); });
}

int vorn_event_add_info_binary(vorn_event_t *evt, const char *key, const char *value, size_t len) {
    if (!value) return 0;
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) {
        return vorn_bson_append_binary(b, key, 0, value, static_cast<int>(len));
    });
}

int vorn_event_add_info_bson(vorn_event_t *evt, const char *key, const vorn_bson *value) {
    if (!value) return 0;
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_bson(b, key, value); });
}

int vorn_event_add_info_bool(vorn_event_t *evt, const char *key, int value) {
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_bool(b, key, value); });
}

int vorn_event_add_info_int64(vorn_event_t *evt, const char *key, int64_t value) {
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_long(b, key, value); });
}

int vorn_event_add_info_double(vorn_event_t *evt, const char *key, double value) {
    return add_if_valid(evt, key, [&](vorn_bson_buffer *b) { return vorn_bson_append_double(b, key, value); });
}

int vorn_event_add_edge(vorn_event_t *evt, const vorn_metadata_t *md) {
    VORN_ASSERT(evt);
    VORN_ASSERT(md);
    const vorn_metadata_t *evt_md = &evt->metadata;
    if (!vorn_metadata_is_valid(evt_md)) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Attempt to add an edge with invalid metadata - ignored");
        return 0;
    }
    if (std::memcmp(task_id(evt_md), task_id(md), kTaskArea) != 0) return -1;
    char buf[64];
    VORN_ASSERT(2 * evt_md->op_len < sizeof(buf));
    vorn_btoh(op_id(md), buf, evt_md->op_len);
    buf[2 * evt_md->op_len] = '\0';
    return vorn_event_add_info(evt, "Edge", buf);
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
    if (!vorn_metadata_is_valid(&evt->metadata)) return 0;
    int rc = vorn_event_add_info_int64(evt, "TID", static_cast<int32_t>(vorn_kernel_thread_id()));
    if (rc != 0) return rc;
    struct timeval tv;
    vorn_gettimeofday(&tv);
    return vorn_event_add_info_int64(evt, "Timestamp_u",
                                     static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec));
}

int vorn_event_add_hostname(vorn_event_t *evt) {
    VORN_ASSERT(evt);
    if (!vorn_metadata_is_valid(&evt->metadata)) return 0;
    if (!vorn_hostname[0]) vorn_ensure_init();
    return vorn_event_add_info(evt, "Hostname", vorn_hostname);
}

int vorn_event_send(int channel, vorn_event_t *evt, vorn_metadata_t *md) {
    // A forked child must not send through the parent's reporter.
    if (vorn_process_id() != cur_reporter_pid.load()) vorn_init(nullptr);

    if (!md || !evt) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Send failed - missing parameters");
        return VORN_SEND_MISSING_PARAMS;
    }
    char md_text[VORN_MAX_METADATA_STR_LEN];
    if (!vorn_metadata_is_valid(md)) {
        vorn_metadata_tostr(md, md_text, sizeof(md_text));
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Send aborted - invalid metadata \"%s\"", md_text);
        return 0;
    }
    size_t task_len = md->task_len < kTaskArea ? md->task_len : kTaskArea;
    size_t op_len = md->op_len < kOpArea ? md->op_len : kOpArea;
    bool other_task = std::memcmp(task_id(md), task_id(&evt->metadata), task_len) != 0;
    bool same_op = !other_task && std::memcmp(op_id(md), op_id(&evt->metadata), op_len) == 0;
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

    int rc = vorn_event_add_timestamp(evt);
    if (rc < 0) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send aborted - failed to add timestamp (rc=%d)", rc);
        return rc;
    }
    rc = vorn_event_add_hostname(evt);
    if (rc < 0) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Send aborted - failed to add hostname (rc=%d)", rc);
        return rc;
    }

    // The sender's metadata names this event from now on, so the next event
    // gets an edge to it even if delivery below fails.
    std::memcpy(op_id(md), op_id(&evt->metadata), kOpArea);

    char *document = vorn_bson_buffer_finish(&evt->buffer);
    if (!document) return -1;
    evt->document = document;

    rc = vorn_raw_send(channel, document, static_cast<size_t>(vorn_bson_size_from_buffer(document)));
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
