/* Object ids as 24 hexadecimal digits. */
#include "vorn/bson.h"

namespace {

// Anything that is not a hexadecimal digit reads as 0 rather than failing.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

extern "C" {

// Each of the 12 bytes becomes two lower-case digits, high nibble first; text needs 25 bytes to
// hold the terminator.
void vorn_bson_oid_to_string(const vorn_bson_oid_t *oid, char *text) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 12; ++i) {
        unsigned char byte = static_cast<unsigned char>(oid->bytes[i]);
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 0xF];
    }
    text[24] = '\0';
}

// Reads exactly 24 characters with no length check; digits of either case are accepted.
void vorn_bson_oid_from_string(vorn_bson_oid_t *oid, const char *text) {
    for (int i = 0; i < 12; ++i)
        oid->bytes[i] = static_cast<char>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
}

// The first four bytes are big-endian seconds: 00 00 01 00 gives 256.
time_t vorn_bson_oid_generated_time(const vorn_bson_oid_t *oid) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(oid->bytes);
    uint32_t seconds = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return static_cast<time_t>(seconds);
}

}  // extern "C"
