// Runs the SQL sanitizer two ways on each input.
//
// As raw bytes, in both dialects: the result fits the exact-size buffer and
// is NUL-terminated, sanitizing the result again changes nothing, and without
// a double quote, "#", "$" or "--" in the text the dialect makes no
// difference.
//
// As a query built from tokens whose sanitized form is known (words, numbers,
// operators, strings with arbitrary content, quoted identifiers): the result
// must be exactly the sanitized tokens, so no byte of a string's content or
// of a number survives, whatever it is glued to.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vorn/sql_sanitizer.h"

namespace {

constexpr int kMysql = VORN_SQL_DOUBLE_QUOTED_STRINGS;
constexpr int kAnsi = 0;

std::string sanitize(const char *data, size_t size, int flags) {
    // Exact size: the address sanitizer stops any write past the terminator.
    std::unique_ptr<char[]> buf(new char[size + 1]);
    if (size) std::memcpy(buf.get(), data, size);
    const size_t n = vorn_sanitize_sql(buf.get(), size, flags);
    if (n > size) std::abort();
    if (buf[n] != '\0') std::abort();
    return std::string(buf.get(), n);
}

void checkRawBytes(const char *data, size_t size) {
    std::string out[2];
    const int dialects[2] = {kMysql, kAnsi};
    for (int i = 0; i < 2; i++) {
        out[i] = sanitize(data, size, dialects[i]);
        if (sanitize(out[i].data(), out[i].size(), dialects[i]) != out[i]) std::abort();
    }
    const std::string text(data, size);
    const bool same_in_both = text.find_first_of("\"#$") == std::string::npos && text.find("--") == std::string::npos;
    if (same_in_both && out[0] != out[1]) std::abort();
}

// Reads the fuzz input as a series of choices; zeros once it runs out.
class Choices {
  public:
    Choices(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint8_t below(unsigned n) { return static_cast<uint8_t>(next() % n); }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

enum Kind { kWord, kNumber, kOperator, kOther, kSingle, kDouble, kBack, kKinds };

struct Token {
    Kind kind;
    std::string text, mysql, ansi;
};

const char kWordStart[] = "abcXYZ_";
const char kWordRest[] = "abcXYZ_019\x80\xE9\xFF";
// "#" is left out: MySQL reads it as a comment to the line's end.
const char kOperators[] = "=<>()*,;+-/%!.:@?[]{}|&^~$";
const char kSpaces[] = " \t\n\v\f\r";

// Content between quote characters q: any bytes, with q doubled and a
// backslash followed by one more byte, as the server would read them.
std::string quotedContent(Choices &in, char q) {
    std::string content;
    for (unsigned n = in.below(12); n > 0; n--) {
        const char c = static_cast<char>(in.next());
        content += c;
        if (c == q) content += q;
        if (c == '\\') content += static_cast<char>(in.next());
    }
    return content;
}

Token quoted(Kind kind, char q, std::string content, bool is_string_mysql, bool is_string_ansi) {
    Token t{kind, q + content + q, {}, {}};
    const std::string sanitized = content.empty() ? std::string(2, q) : std::string(1, q) + '?' + q;
    t.mysql = is_string_mysql ? sanitized : t.text;
    t.ansi = is_string_ansi ? sanitized : t.text;
    return t;
}

Token token(Choices &in) {
    switch (in.below(kKinds)) {
        case kWord: {
            std::string w(1, kWordStart[in.below(sizeof(kWordStart) - 1)]);
            for (unsigned n = in.below(6); n > 0; n--) w += kWordRest[in.below(sizeof(kWordRest) - 1)];
            return {kWord, w, w, w};
        }
        case kNumber: {
            std::string n(1, static_cast<char>('0' + in.below(10)));
            for (unsigned k = in.below(8); k > 0; k--) n += kWordRest[in.below(sizeof(kWordRest) - 1)];
            return {kNumber, n, "0", "0"};
        }
        case kOperator: {
            const std::string op(1, kOperators[in.below(sizeof(kOperators) - 1)]);
            return {kOperator, op, op, op};
        }
        case kOther: {
            // Control bytes and bytes from 0x80 are copied between tokens.
            uint8_t c = in.next();
            if (c < 0x80) c = c % 0x20 < 0x09 ? c % 0x20 : 0x7F;
            const std::string other(1, static_cast<char>(c));
            return {kOther, other, other, other};
        }
        case kSingle:
            return quoted(kSingle, '\'', quotedContent(in, '\''), true, true);
        case kDouble:
            return quoted(kDouble, '"', quotedContent(in, '"'), true, false);
        default:
            return quoted(kBack, '`', quotedContent(in, '`'), false, false);
    }
}

// Whether two tokens written without a space between them would read as
// one token of another kind (a word then digits is one word, two strings
// with the same quote are one string with a doubled quote inside), or
// would take a byte from the neighbour (bytes from 0x80 join a word), or
// would open a comment ("--", "/*") or a dollar-quoted string ("$$",
// "$tag$").
bool mustSeparate(const Token &a, const Token &b) {
    if (a.kind == kOther || b.kind == kOther) return true;
    if (a.text == "$") return true;
    if (a.kind == kOperator && b.kind == kOperator && (a.text + b.text == "--" || a.text + b.text == "/*")) return true;
    if (a.kind == kWord || a.kind == kNumber) return b.kind == kWord || b.kind == kNumber;
    if (a.kind == kSingle || a.kind == kDouble || a.kind == kBack) return a.kind == b.kind;
    return false;
}

void checkTokens(const uint8_t *data, size_t size) {
    Choices in(data, size);
    std::string text, mysql, ansi;
    Token previous{kOperator, "", "", ""};
    while (!in.done()) {
        const bool glued = in.below(2) == 0;
        Token t = token(in);
        if (!text.empty() && (!glued || mustSeparate(previous, t))) {
            const char space = kSpaces[in.below(sizeof(kSpaces) - 1)];
            text += space;
            mysql += space;
            ansi += space;
        }
        text += t.text;
        mysql += t.mysql;
        ansi += t.ansi;
        previous = std::move(t);
    }
    if (sanitize(text.data(), text.size(), kMysql) != mysql) std::abort();
    if (sanitize(text.data(), text.size(), kAnsi) != ansi) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    checkRawBytes(reinterpret_cast<const char *>(data), size);
    checkTokens(data, size);
    return 0;
}
