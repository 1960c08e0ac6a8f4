// The SQL sanitizer: an 11-state machine run once over the query text.
//
// It reads and writes the same buffer. Every state writes at most one byte
// per byte it consumes, and the two states that write a byte without
// consuming one (the quote that closes a string, written when the next byte
// shows the string is over) are only reached by consuming that quote without
// writing it. So the write position never passes the read position, and the
// byte being handled is held in a local before anything is written over it.
#include "vorn/sql_sanitizer.h"

#include <cstdio>

#include "base/assert_private.h"

namespace {

// The numbers and names show up in the trace output and are relied on by
// whoever reads it; keep both as they are.
enum State : int {
    kCopy = 0,
    kCopyEscape = 1,
    kStringStart = 2,
    kStringBody = 3,
    kStringEscape = 4,
    kStringEndStart = 5,
    kStringEndBody = 6,
    kNumber = 7,
    kIdentEscape = 8,
    kQuotedIdent = 9,
    kIdentifier = 10,
};

const char *const kStateNames[] = {
    "copy",   "copy/escape",  "string/start", "string/body", "string/escape", "string/end_start", "string/end_body",
    "number", "ident/escape", "quoted-ident", "identifier",
};

bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// What ispunct accepts in the C locale. The extension's host may call
// setlocale, and a query must not be split differently because of that.
bool isPunct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool isSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isQuote(unsigned char c) {
    return c == '\'' || c == '"' || c == '`';
}

class Sanitizer {
  public:
    Sanitizer(char *text, bool double_quoted_strings) : text_(text), double_quoted_strings_(double_quoted_strings) {}

    State state() const { return state_; }
    size_t written() const { return write_; }

    // Handles one byte. Returns false when the byte must be handled again in
    // the new state (it is not consumed). `last` says it is the text's last
    // byte, which matters only for a quote that closes a string: there is no
    // next byte to show that the quote was not the first of a doubled pair.
    bool step(unsigned char c, bool last) {
        switch (state_) {
            case kCopy:
                return copy(c);
            case kCopyEscape:
                put(c);
                state_ = kCopy;
                return true;
            case kNumber:
                return number(c);
            case kStringStart:
                if (c == quote_) {
                    if (last) {
                        put(c);  // an empty string at the end keeps both quotes
                    } else {
                        state_ = kStringEndStart;
                    }
                } else {
                    put('?');
                    state_ = c == '\\' ? kStringEscape : kStringBody;
                }
                return true;
            case kStringBody:
                if (c == quote_) {
                    if (last) {
                        put(c);
                    } else {
                        state_ = kStringEndBody;
                    }
                } else if (c == '\\') {
                    state_ = kStringEscape;
                }
                return true;
            case kStringEscape:
                state_ = kStringBody;
                return true;
            case kStringEndStart:
                if (c == quote_) {
                    // '''...: a doubled quote opens the content, which is
                    // no longer empty.
                    put('?');
                    state_ = kStringBody;
                    return true;
                }
                put(quote_);
                state_ = kCopy;
                return false;
            case kStringEndBody:
                if (c == quote_) {
                    state_ = kStringBody;  // a doubled quote stays inside the string
                    return true;
                }
                put(quote_);
                state_ = kCopy;
                return false;
            case kQuotedIdent:
                put(c);
                if (c == '\\') {
                    state_ = kIdentEscape;
                } else if (c == quote_) {
                    state_ = kCopy;
                }
                return true;
            case kIdentEscape:
                put(c);
                state_ = kQuotedIdent;
                return true;
            case kIdentifier:
                return identifier(c);
        }
        return true;
    }

  private:
    bool copy(unsigned char c) {
        if (isLetter(c) || c == '_') {
            put(c);
            state_ = kIdentifier;
        } else if (isDigit(c)) {
            put('0');
            state_ = kNumber;
        } else if (c == '\'' || (c == '"' && double_quoted_strings_)) {
            openString(c);
        } else if (c == '"' || c == '`') {
            put(c);
            quote_ = c;
            state_ = kQuotedIdent;
        } else if (c == '\\') {
            put(c);
            state_ = kCopyEscape;
        } else {
            put(c);
        }
        return true;
    }

    bool number(unsigned char c) {
        // A number glued to letters is one literal (0xDEADBEEF, 1e10, 12abc).
        // Ending the number at the first letter used to hand the rest to the
        // identifier state, which copies it: 0xDEADBEEF came out unchanged
        // and 12abc as 0abc. Bytes from 0x80 belong to the literal as they
        // belong to a word, so 12é34 does not leak é34 either. Anything else
        // ends the number as before, so 1.5 is 0.0, 1e-5 is 0-0, -12 is -0.
        if (isLetter(c) || isDigit(c) || c == '_' || c >= 0x80) return true;
        if (isQuote(c)) {
            // A quote right after a number used to be copied as a plain byte,
            // so 1'secret' left the string's opening quote unseen and the
            // content was copied as a word. Every quote is handed to the copy
            // state, which opens the string or quoted identifier; a quoted
            // identifier counts too, because its closing quote would
            // otherwise open one that swallows the rest of the query
            // verbatim (1`x` AND s = 'secret').
            state_ = kCopy;
            return false;
        }
        put(c);
        state_ = kCopy;
        return true;
    }

    bool identifier(unsigned char c) {
        if (c == '\'' || (c == '"' && double_quoted_strings_)) {
            openString(c);  // N'..', X'..', _utf8'..' are strings with a prefix
            return true;
        }
        if (c == '"' || isSpace(c) || isPunct(c)) {
            state_ = kCopy;
            return false;
        }
        put(c);
        return true;
    }

    void openString(unsigned char c) {
        put(c);
        quote_ = c;
        state_ = kStringStart;
    }

    void put(unsigned char c) { text_[write_++] = static_cast<char>(c); }

    char *const text_;
    const bool double_quoted_strings_;
    size_t write_ = 0;
    State state_ = kCopy;
    unsigned char quote_ = '\'';
};

}  // namespace

extern "C" size_t vorn_sanitize_sql(char *text, size_t length, int flags) {
    VORN_ASSERT(text != nullptr);
    Sanitizer machine(text, (flags & VORN_SQL_DOUBLE_QUOTED_STRINGS) != 0);
    const bool trace = (flags & VORN_SQL_TRACE_STATES) != 0;
    State traced = kCopy;
    size_t read = 0;
    while (read < length) {
        const unsigned char c = static_cast<unsigned char>(text[read]);
        if (machine.step(c, read + 1 == length)) {
            ++read;
            if (read == length) break;
        }
        // A re-dispatched byte is traced too, one position before its own:
        // the position is that of the next byte to read, minus one.
        if (trace && machine.state() != traced) {
            traced = machine.state();
            std::printf("vorn_sanitize_sql: New state=%s(%d) on char@%ld='%c'\n", kStateNames[traced],
                        static_cast<int>(traced), static_cast<long>(read) - 1, c);
        }
    }
    const size_t written = machine.written();
    text[written] = '\0';
    return written;
}
