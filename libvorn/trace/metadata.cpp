// X-Trace metadata records and their packed and text forms.
#define VORN_LOG_UNIT "vorn"
#include "vorn/metadata.h"
#include "vorn/debug.h"

#include <cstring>

#include "base/assert_private.h"
#include "trace/hex_private.h"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Both digits of every byte value: one look-up per byte. X-Trace texts are
// written several times for each traced request.
struct HexPairs {
    char digits[256][2];
    constexpr HexPairs() : digits() {
        for (int b = 0; b < 256; b++) {
            digits[b][0] = hex_digits[b >> 4];
            digits[b][1] = hex_digits[b & 0x0F];
        }
    }
};
constexpr HexPairs hex_pairs;

#if defined(__SSE2__)
// Thirty-two digits of sixteen bytes: most of an X-Trace text.
inline void hex_of_sixteen(const unsigned char *src, char *dst) {
    VornHexHalves digits = vorn_hex_halves(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), digits.low_half);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), digits.high_half);
}
#endif

// The packed header has a 2-bit task-length code and a 1-bit op-length code.
bool lengths_packable(size_t task_len, size_t op_len) {
    bool task_ok = task_len == 4 || task_len == 8 || task_len == 12 || task_len == 20;
    bool op_ok = op_len == 4 || op_len == 8;
    return task_ok && op_ok;
}

uint8_t pack_header(const vorn_metadata_t *md) {
    unsigned task_code = md->task_len / 4 == 5 ? 3 : md->task_len / 4 - 1;
    unsigned op_code = md->op_len / 4 - 1;
    return static_cast<uint8_t>((md->version << 4) | task_code | (op_code << 3));
}

// '0'..'9' and 'A'..'F'; ':'..'@' count as their low four bits, as the
// wire format has always accepted them.
int hex_value(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < '0' || u > 'F') return -1;
    return u <= '@' ? (u & 0x0F) : u - 'A' + 10;
}

}  // namespace

extern "C" {

int vorn_metadata_init(vorn_metadata_t *md) {
    VORN_ASSERT(md);
    md->version = 2;
    std::memset(md->ids, 0, sizeof(md->ids));
    md->task_len = VORN_MAX_TASK_ID_LEN;
    md->op_len = VORN_MAX_OP_ID_LEN;
    md->flags = 0;
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Initialized metadata @%p", static_cast<void *>(md));
    return 0;
}

int vorn_metadata_destroy(vorn_metadata_t *md) {
    VORN_ASSERT(md);
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Destroyed metadata @%p", static_cast<void *>(md));
    return 0;
}

void vorn_metadata_copy(vorn_metadata_t *tmd, const vorn_metadata_t *fmd) {
    VORN_ASSERT(tmd);
    VORN_ASSERT(fmd);
    VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Copyied metadata from %p to %p", static_cast<const void *>(fmd),
             static_cast<void *>(tmd));
    *tmd = *fmd;
}

static_assert(VORN_MAX_TASK_ID_LEN == 20 && VORN_MAX_OP_ID_LEN == 8,
              "the header's inline tests read the id areas as words of 8, 8 and 4 bytes and of 8");

int vorn_metadata_is_same(const vorn_metadata_t *a, const vorn_metadata_t *b) {
    return a->version == b->version && a->flags == b->flags && a->task_len == b->task_len && a->op_len == b->op_len &&
           vorn_metadata_same_task_id(a, b) && vorn_metadata_same_op_id(a, b);
}

int vorn_metadata_is_valid(const vorn_metadata_t *md) {
    VORN_ASSERT(md);
    return vorn_metadata_has_task_id(md);
}

int vorn_metadata_is_sampled(const vorn_metadata_t *md) {
    VORN_ASSERT(md);
    return md->flags & VORN_METADATA_FLAG_SAMPLED;
}

int vorn_metadata_set_lengths(vorn_metadata_t *md, size_t task_len, size_t op_len) {
    VORN_ASSERT(md);
    VORN_ASSERT(task_len != 0);
    VORN_ASSERT(op_len != 0);
    VORN_ASSERT((op_len >> 2) <= 2);
    VORN_ASSERT((task_len >> 2) <= 3 || task_len == 20);
    // The asserted ranges still admit op ids longer than their 8-byte area and
    // lengths no header can encode; such a record could not be written out.
    if (!lengths_packable(task_len, op_len)) return -1;
    md->task_len = task_len;
    md->op_len = op_len;
    return 0;
}

int vorn_metadata_tostr(const vorn_metadata_t *md, char *buf, size_t len) {
    VORN_ASSERT(md);
    VORN_ASSERT(buf);
    // Only reachable by writing the fields directly; copying would overrun ids.
    if (!lengths_packable(md->task_len, md->op_len)) return -1;
    int result = static_cast<int>(md->task_len + md->op_len + 2);
    if (len < static_cast<size_t>(result)) return -1;
    // The assertion's text is part of its message; keep its spelling.
    // clang-format off
    VORN_ASSERT(2*(unsigned)result < len);
    // clang-format on

#if defined(__SSE2__)
    if (md->task_len == VORN_MAX_TASK_ID_LEN && md->op_len == VORN_MAX_OP_ID_LEN) {
        // The usual record, every event's: its 30 packed bytes widened in
        // two blocks of sixteen, with copies of known length around them.
        unsigned char packed[32] = {};
        packed[0] = pack_header(md);
        std::memcpy(packed + 1, md->ids, VORN_MAX_TASK_ID_LEN);
        std::memcpy(packed + 1 + VORN_MAX_TASK_ID_LEN, md->ids + VORN_MAX_TASK_ID_LEN, VORN_MAX_OP_ID_LEN);
        packed[1 + VORN_MAX_TASK_ID_LEN + VORN_MAX_OP_ID_LEN] = md->flags;
        char digits[2 * sizeof packed];
        hex_of_sixteen(packed, digits);
        hex_of_sixteen(packed + 16, digits + 32);
        std::memcpy(buf, digits, 2 * VORN_MAX_METADATA_PACK_LEN);
        buf[2 * result] = '\0';
        return 0;
    }
#endif
    // Pack at the front of buf, then widen to hex in place.
    uint8_t *packed = reinterpret_cast<uint8_t *>(buf);
    packed[0] = pack_header(md);
    std::memcpy(packed + 1, md->ids, md->task_len);
    std::memcpy(packed + 1 + md->task_len, md->ids + VORN_MAX_TASK_ID_LEN, md->op_len);
    packed[1 + md->task_len + md->op_len] = md->flags;
    vorn_btoh(packed, buf, static_cast<size_t>(result));
    buf[2 * result] = '\0';
    return 0;
}

int vorn_metadata_fromstr(vorn_metadata_t *md, const char *text, size_t len) {
    VORN_ASSERT(md);
    VORN_ASSERT(text);
    if (len > VORN_MAX_METADATA_TEXT_LEN || len % 2 != 0 || len < 2) return -1;

    // The header alone fixes the length, so a mismatching text is refused
    // before the rest of it is converted.
    uint8_t packed[VORN_MAX_METADATA_PACK_LEN];
    if (vorn_htob(text, 2, packed) != 0) return -1;
    uint8_t header = packed[0];
    size_t task_len = (header & 3) == 3 ? 20 : 4 * (header & 3) + 4;
    size_t op_len = (header & 0x08) ? 8 : 4;
    if (len / 2 != task_len + op_len + 2) return -1;
    if (vorn_htob(text + 2, len - 2, packed + 1) != 0) return -1;

    md->version = header >> 4;
    md->task_len = task_len;
    md->op_len = op_len;
    std::memcpy(md->ids, packed + 1, task_len);
    std::memcpy(md->ids + VORN_MAX_TASK_ID_LEN, packed + 1 + task_len, op_len);
    md->flags = packed[1 + task_len + op_len];
    return 0;
}

void vorn_btoh(const void *src, char *dst, size_t n) {
    VORN_ASSERT(src);
    VORN_ASSERT(dst);
    const unsigned char *bytes = static_cast<const unsigned char *>(src);
    // Backwards: byte i is read before positions 2i and 2i+1 are written, and
    // a block of bytes from i on before positions 2i onwards are.
    size_t i = n;
#if defined(__SSE2__)
    while (i >= 8) {
        i -= 8;
        vorn_hex_of_eight(bytes + i, dst + 2 * i);
    }
#endif
    while (i-- > 0) std::memcpy(dst + 2 * i, hex_pairs.digits[bytes[i]], 2);
}

int vorn_htob(const char *text, size_t len, uint8_t *dst) {
    VORN_ASSERT(text);
    VORN_ASSERT(dst);
    for (size_t i = 0; i + 1 < len; i += 2) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return -1;
        dst[i / 2] = static_cast<uint8_t>((high << 4) | low);
    }
    return 0;
}

}  // extern "C"
