/*
 * Builds the pieces of the collector's output lines: JSON string literals that stay valid whatever
 * bytes arrive, padded base64 and a UTC timestamp with microseconds. append_json_string escapes
 * quotes, backslashes and control bytes, asks utf8_sequence about every other byte, copies whole
 * valid sequences and replaces anything else one byte at a time.
 */
#include "json_text.h"

#include <sys/time.h>
#include <cstdio>
#include <ctime>

namespace corvatide::collector {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // Bounds are checked before any continuation byte is read, so a sequence cut off at the end of
    // the input counts as invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, below 0x80, so it is refused; surrogate
    // values and values past U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void append_json_string(std::string &out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            i++;
        } else if (size_t n = utf8_sequence(s, i)) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            // Only one byte is replaced per step, so valid text right after a bad byte is kept.
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    out += '"';
}

void append_json_strings(std::string &out, const std::vector<std::string> &list) {
    out += '[';
    for (size_t i = 0; i < list.size(); i++) {
        if (i) out += ',';
        append_json_string(out, list[i]);
    }
    out += ']';
}

std::string base64(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // A 1-byte tail gives two characters and "==", a 2-byte tail three characters and "=", so "ab"
    // becomes four characters ending in "=".
    if (size_t rest = bytes.size() - i) {
        unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string utc_now_text() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    // gmtime_r fills the local tm and shares no static buffer between threads.
    gmtime_r(&tv.tv_sec, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
    return buf;
}

}  // namespace corvatide::collector
