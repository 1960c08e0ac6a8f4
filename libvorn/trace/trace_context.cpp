// W3C trace context headers. Incoming texts come straight from a client:
// nothing here trusts their length or characters, and nothing allocates.
#include "vorn/trace_context.h"

#include <cstring>
#include <string_view>

namespace {

// A traceparent trace id fills the first 16 bytes of the 20-byte task-id area, and its parent id
// fills the 8-byte op-id area.
constexpr size_t kTraceIdBytes = 16;
constexpr size_t kParentIdBytes = 8;
constexpr uint8_t kXTraceVersion = 2;

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// Upper-case digits give -1, so a trace id written "0AF7..." is refused.
int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case hex only, as the standard writes ids.
bool read_hex(std::string_view s, uint8_t *out) {
    // Two characters become one byte at out[at / 2]. An odd-length text fails only after its whole
    // pairs are written, so `out` may be partly filled on failure.
    for (size_t at = 0; at + 1 < s.size(); at += 2) {
        int high = lower_hex_value(s[at]);
        int low = lower_hex_value(s[at + 1]);
        if (high < 0 || low < 0) return false;
        out[at / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return s.size() % 2 == 0;
}

// All-zero trace or parent ids are refused both ways: the parse fails and the format writes
// nothing.
bool all_zero(const uint8_t *bytes, size_t n) {
    for (size_t at = 0; at < n; at++) {
        if (bytes[at]) return false;
    }
    return true;
}

void write_hex(const uint8_t *bytes, size_t n, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t at = 0; at < n; at++) {
        out[2 * at] = kDigits[bytes[at] >> 4];
        out[2 * at + 1] = kDigits[bytes[at] & 0xf];
    }
}

bool is_lcalpha(char c) {
    return c >= 'a' && c <= 'z';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_key_char(char c) {
    return is_lcalpha(c) || is_digit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key, or tenant-id "@" system-id.
bool valid_key(std::string_view key) {
    // A key without '@' needs a lower-case first letter and at most 256 characters. With '@', the
    // tenant (at most 241, may start with a digit) and the system (at most 14, lower-case letter
    // first) are checked apart; a second '@' falls into the system and fails is_key_char.
    size_t at_sign = key.find('@');
    if (at_sign == std::string_view::npos) {
        if (key.empty() || key.size() > 256 || !is_lcalpha(key[0])) return false;
        for (char c : key) {
            if (!is_key_char(c)) return false;
        }
        return true;
    }
    std::string_view tenant = key.substr(0, at_sign);
    std::string_view system = key.substr(at_sign + 1);
    if (tenant.empty() || tenant.size() > 241 || !(is_lcalpha(tenant[0]) || is_digit(tenant[0]))) return false;
    if (system.empty() || system.size() > 14 || !is_lcalpha(system[0])) return false;
    for (char c : tenant) {
        if (!is_key_char(c)) return false;
    }
    for (char c : system) {
        if (!is_key_char(c)) return false;
    }
    return true;
}

// 1 to 256 printable characters but "," and "=", the last one not a space.
bool valid_value(std::string_view value) {
    // Leading spaces are kept. After split_members' trim, the last character is never a space or
    // tab anyway.
    if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
    for (char c : value) {
        if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
    }
    return true;
}

// Both views point into the caller's header text and are only usable while that text lives.
struct Member {
    std::string_view key;
    std::string_view text;  // the whole trimmed member
};

// Splits a tracestate into its non-empty members; false when one of them is
// malformed or there are more than the standard allows.
bool split_members(std::string_view header, Member *members, size_t *count) {
    *count = 0;
    // Empty and whitespace-only pieces, as in "a=1,,b=2", are skipped. A duplicate key or one
    // member too many fails the whole header rather than dropping members.
    while (true) {
        size_t comma = header.find(',');
        std::string_view member = trim(header.substr(0, comma));
        if (!member.empty()) {
            size_t equals = member.find('=');
            if (equals == std::string_view::npos) return false;
            std::string_view key = member.substr(0, equals);
            if (!valid_key(key) || !valid_value(member.substr(equals + 1))) return false;
            if (*count == VORN_TRACESTATE_MAX_MEMBERS) return false;
            for (size_t at = 0; at < *count; at++) {
                if (members[at].key == key) return false;
            }
            members[(*count)++] = {key, member};
        }
        if (comma == std::string_view::npos) return true;
        header.remove_prefix(comma + 1);
    }
}

// Appends members to `out` while they fit in `limit` characters and the
// member count stays within the standard's; returns the new length.
size_t append_members(std::string_view list, size_t members, char *out, size_t length, size_t limit) {
    // Each member goes in whole or not at all, with a comma before every one but the first. The
    // first member that would pass `limit` ends the loop, so later, shorter ones are not tried.
    // `members` counts those already in `out`.
    while (!list.empty() && members < VORN_TRACESTATE_MAX_MEMBERS) {
        size_t comma = list.find(',');
        std::string_view member = list.substr(0, comma);
        size_t needed = member.size() + (length ? 1 : 0);
        if (length + needed > limit) break;
        if (length) out[length++] = ',';
        std::memcpy(out + length, member.data(), member.size());
        length += member.size();
        members++;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return length;
}

}  // namespace

int vorn_traceparent_parse(const char *text, size_t len, vorn_metadata_t *md) {
    if (!text || !md) return -1;
    std::string_view header = trim(std::string_view(text, len));
    if (header.size() < VORN_TRACEPARENT_LEN) return -1;
    uint8_t version;
    // The version must be two lower-case hex digits other than ff. Later versions must still reach
    // the version-00 length.
    if (!read_hex(header.substr(0, 2), &version) || version == 0xff) return -1;
    // Version 00 has exactly four fields; later versions may add fields
    // after a "-", which a version-00 reader ignores.
    if (version == 0 && header.size() != VORN_TRACEPARENT_LEN) return -1;
    if (header.size() > VORN_TRACEPARENT_LEN && header[VORN_TRACEPARENT_LEN] != '-') return -1;
    // Fixed positions: dashes at 2, 35 and 52, the 32-digit trace id at 3, the 16-digit parent id
    // at 36, and the flags at 53.
    if (header[2] != '-' || header[35] != '-' || header[52] != '-') return -1;
    uint8_t trace_id[kTraceIdBytes];
    uint8_t parent_id[kParentIdBytes];
    uint8_t flags;
    if (!read_hex(header.substr(3, 32), trace_id) || !read_hex(header.substr(36, 16), parent_id) ||
        !read_hex(header.substr(53, 2), &flags)) {
        return -1;
    }
    if (all_zero(trace_id, kTraceIdBytes) || all_zero(parent_id, kParentIdBytes)) return -1;

    // The record becomes X-Trace version 2 with the longest lengths, and the 4 task-id bytes past
    // the trace id are zeroed. Only flag bit 0, sampled, is kept.
    vorn_metadata_init(md);
    md->version = kXTraceVersion;
    vorn_metadata_set_lengths(md, VORN_MAX_TASK_ID_LEN, VORN_MAX_OP_ID_LEN);
    std::memcpy(md->ids, trace_id, kTraceIdBytes);
    std::memset(md->ids + kTraceIdBytes, 0, VORN_MAX_TASK_ID_LEN - kTraceIdBytes);
    std::memcpy(md->ids + VORN_MAX_TASK_ID_LEN, parent_id, kParentIdBytes);
    md->flags = (flags & 1) ? VORN_METADATA_FLAG_SAMPLED : 0;
    return 0;
}

size_t vorn_traceparent_format(const vorn_metadata_t *md, char *buf, size_t size) {
    if (!md || !buf || size < VORN_TRACEPARENT_LEN + 1) return 0;
    // Only a record with the longest lengths carries both ids. The four task-id bytes past the
    // trace id are not written out.
    if (md->task_len != VORN_MAX_TASK_ID_LEN || md->op_len != VORN_MAX_OP_ID_LEN) return 0;
    const uint8_t *op = md->ids + VORN_MAX_TASK_ID_LEN;
    if (all_zero(md->ids, kTraceIdBytes) || all_zero(op, kParentIdBytes)) return 0;
    // Always version 00, and flags 00 or 01.
    std::memcpy(buf, "00-", 3);
    write_hex(md->ids, kTraceIdBytes, buf + 3);
    buf[35] = '-';
    write_hex(op, kParentIdBytes, buf + 36);
    buf[52] = '-';
    buf[53] = '0';
    buf[54] = (md->flags & VORN_METADATA_FLAG_SAMPLED) ? '1' : '0';
    buf[55] = '\0';
    return VORN_TRACEPARENT_LEN;
}

size_t vorn_tracestate_others(const char *text, size_t len, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    Member members[VORN_TRACESTATE_MAX_MEMBERS];
    size_t count;
    // A malformed header gives an empty result, with `out` already holding "", rather than keeping
    // its valid members.
    if (!split_members(std::string_view(text, len), members, &count)) return 0;
    size_t length = 0;
    size_t kept = 0;
    for (size_t at = 0; at < count; at++) {
        // Members under this library's own key are dropped; the rest keep their order.
        if (members[at].key == VORN_TRACESTATE_KEY) continue;
        size_t before = length;
        length = append_members(members[at].text, kept, out, length, size - 1);
        // Stops at the first member that does not fit in size - 1 characters or would pass the
        // member limit.
        if (length == before) break;
        kept++;
    }
    out[length] = '\0';
    return length;
}

size_t vorn_tracestate_merge(const vorn_metadata_t *md, const char *others, size_t others_len, char *out, size_t size) {
    // "corvatide=" 16 hex "-" 2 hex
    constexpr size_t kKeyLength = sizeof(VORN_TRACESTATE_KEY) - 1;
    constexpr size_t kOwnLength = kKeyLength + 1 + 2 * kParentIdBytes + 3;
    // The own member is the key, '=', 16 hex digits of the op id, '-', '0' and the sampled digit.
    // A buffer too small for it gives 0 and leaves `out` unwritten.
    if (!md || !out || size < kOwnLength + 1 || md->op_len != VORN_MAX_OP_ID_LEN) return 0;
    std::memcpy(out, VORN_TRACESTATE_KEY "=", kKeyLength + 1);
    write_hex(md->ids + VORN_MAX_TASK_ID_LEN, kParentIdBytes, out + kKeyLength + 1);
    size_t length = kKeyLength + 1 + 2 * kParentIdBytes;
    out[length++] = '-';
    out[length++] = '0';
    out[length++] = (md->flags & VORN_METADATA_FLAG_SAMPLED) ? '1' : '0';
    // Others follow the own member, which counts as one already, up to the smaller of size - 1 and
    // VORN_TRACESTATE_MAX_LEN. They are split on commas only, with no further checks.
    size_t limit = size - 1 < VORN_TRACESTATE_MAX_LEN ? size - 1 : VORN_TRACESTATE_MAX_LEN;
    if (others && others_len) length = append_members(std::string_view(others, others_len), 1, out, length, limit);
    out[length] = '\0';
    return length;
}
