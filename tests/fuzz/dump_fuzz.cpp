// Arbitrary bytes as a file of BSON documents: the decoder must never crash
// or read outside the input, the in-memory and stream readers must agree,
// and every line it prints must be valid JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dump/bson_json.h"

namespace {

// A strict JSON checker, enough to catch an escaping or structure fault.
class JsonCheck {
  public:
    // Holds only a view, so the text must outlive the checker.
    explicit JsonCheck(std::string_view s) : s_(s) {}
    // A single value must cover the whole text; no whitespace is skipped anywhere, so any space or
    // trailing byte fails the check.
    bool valid() { return value(0) && pos_ == s_.size(); }

  private:
    bool value(int depth) {
        // Rejects nesting deeper than twice the dump depth limit plus 10, which also bounds the
        // recursion.
        if (depth > 2 * corvatide::dump::kMaxDepth + 10 || pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++pos_;
            // An empty container is closed at once.
            if (peek(close)) return ++pos_, true;
            for (;;) {
                // Each object member needs a string key then ':'; the ++pos_ inside the condition
                // steps past the colon and is never zero.
                if (c == '{' && !(string() && peek(':') && ++pos_)) return false;
                if (!value(depth + 1)) return false;
                if (peek(close)) return ++pos_, true;
                if (!peek(',')) return false;
                ++pos_;
            }
        }
        if (c == '"') return string();
        // Matches true, false and null as prefixes; any trailing bytes fail the later checks.
        for (const char *word : {"true", "false", "null"})
            if (s_.substr(pos_, std::string_view(word).size()) == word)
                return pos_ += std::string_view(word).size(), true;
        return number();
    }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool string() {
        if (!peek('"')) return false;
        for (++pos_; pos_ < s_.size(); ++pos_) {
            unsigned char c = s_[pos_];
            if (c == '"') return ++pos_, true;
            // Raw control bytes below 0x20 must have been escaped.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++pos_ >= s_.size()) return false;
                char e = s_[pos_];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i)
                        if (++pos_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[pos_]))) return false;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
        }
        // The text ended before a closing quote.
        return false;
    }
    bool number() {
        size_t start = pos_;
        if (peek('-')) ++pos_;
        size_t digits = pos_;
        while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        // Rejects a number with no digits, such as "-", and a leading zero followed by more
        // digits, such as "01", while "0" passes.
        if (pos_ == digits || (s_[digits] == '0' && pos_ - digits > 1)) return false;
        if (peek('.')) {
            size_t frac = ++pos_;
            while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (pos_ == frac) return false;
        }
        if (peek('e') || peek('E')) {
            ++pos_;
            if (peek('+') || peek('-')) ++pos_;
            size_t exp = pos_;
            while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (pos_ == exp) return false;
        }
        return pos_ > start;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// Well-formed UTF-8 only, as the decoder promises.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // The lead byte gives the sequence length, so 0xC3 needs 2 bytes; a stray continuation
        // byte (10xxxxxx) or 0xF8 and above yields 0 and fails.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> lines;
    corvatide::dump::DecodeError error;
    bool ok = corvatide::dump::documents_to_json(
        data, size,
        [&](std::string_view json) {
            if (!JsonCheck(json).valid() || !valid_utf8(json)) {
                std::fprintf(stderr, "invalid JSON line: %.*s\n", int(json.size()), json.data());
                std::abort();
            }
            lines.emplace_back(json);
        },
        error);
    // On failure, the error must point inside the input, its document must start no later than the
    // error, and a reason must be given.
    if (!ok && (error.offset > size || error.document_offset > error.offset || error.reason.empty())) std::abort();

    if (size > 0) {
        // The same bytes are read again as a FILE stream, which must yield the same lines, result
        // and error.
        std::FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
        if (f) {
            size_t seen = 0;
            corvatide::dump::DecodeError stream_error;
            bool stream_ok = corvatide::dump::stream_to_json(
                f,
                [&](std::string_view json) {
                    // Each streamed line must equal the in-memory line at the same position, with
                    // no extra lines.
                    if (seen >= lines.size() || lines[seen++] != json) std::abort();
                },
                stream_error);
            std::fclose(f);
            if (stream_ok != ok || seen != lines.size() || stream_error.offset != error.offset ||
                stream_error.reason != error.reason)
                std::abort();
        }
    }
    return 0;
}
