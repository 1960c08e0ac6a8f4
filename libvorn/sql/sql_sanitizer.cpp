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
#include <cstring>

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
    kDollarBody = 11,
};

const char *const kStateNames[] = {
    "copy",   "copy/escape",  "string/start", "string/body", "string/escape", "string/end_start", "string/end_body",
    "number", "ident/escape", "quoted-ident", "identifier",  "dollar/body",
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

    // Handles the first byte of the unread `rest`. Returns false when the
    // byte must be handled again in the new state (it is not consumed). The
    // byte after it matters for a quote that closes a string: at the text's
    // last byte there is none to show that the quote was not the first of a
    // doubled pair.
    bool step(const char *rest, size_t left) {
        const unsigned char c = static_cast<unsigned char>(rest[0]);
        const bool last = left == 1;
        if (comment_ != kNoComment && quoted() && endsComment(c, rest, left)) return leaveComment();
        switch (state_) {
            case kCopy:
                return copy(c, rest, left);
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
            case kDollarBody:
                return dollarBody(c);
        }
        return true;
    }

  private:
    enum Comment { kNoComment, kLineComment, kBlockComment };

    // Inside a string, a quoted name or a dollar-quoted text.
    bool quoted() const {
        switch (state_) {
            case kStringStart:
            case kStringBody:
            case kStringEscape:
            case kQuotedIdent:
            case kIdentEscape:
            case kDollarBody:
                return true;
            default:
                return false;
        }
    }

    // A quote in a comment ("it's") opens no string the database sees:
    // ending it where the comment ends keeps it from swallowing that end and
    // pairing with the opening quote of a real value later on.
    bool leaveComment() {
        state_ = kCopy;
        return false;
    }

    static int nextByte(const char *rest, size_t left) { return left > 1 ? static_cast<unsigned char>(rest[1]) : -1; }

    bool endsComment(unsigned char c, const char *rest, size_t left) const {
        return comment_ == kLineComment ? c == '\n' : c == '*' && nextByte(rest, left) == '/';
    }

    bool lastWritten(unsigned char c) const { return write_ > 0 && static_cast<unsigned char>(text_[write_ - 1]) == c; }

    // Follows comments for endsComment. MySQL ends "--" with a space or
    // control byte before it opens a comment and takes "#" for one too.
    void followComments(unsigned char c, const char *rest, size_t left) {
        if (comment_ == kNoComment) {
            if (c == '*' && lastWritten('/')) {
                comment_ = kBlockComment;
                comment_start_ = write_;
            } else if (c == '-' && lastWritten('-') && (!double_quoted_strings_ || nextByte(rest, left) <= ' ')) {
                comment_ = kLineComment;
            } else if (c == '#' && double_quoted_strings_) {
                comment_ = kLineComment;
            }
        } else if (comment_ == kLineComment ? c == '\n' : c == '/' && lastWritten('*') && write_ - 1 > comment_start_) {
            comment_ = kNoComment;
        }
    }

    bool copy(unsigned char c, const char *rest, size_t left) {
        if (c <= '/') followComments(c, rest, left);  // every byte that opens or ends a comment is below '0'
        if (c == '$' && !double_quoted_strings_) {
            // A name goes on through its "$" bytes (a$$b is one name).
            if (!after_name_) openDollarQuote(rest, left);
            put(c);
            return true;
        }
        after_name_ = false;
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
            after_name_ = c == '$';
            state_ = kCopy;
            return false;
        }
        put(c);
        return true;
    }

    static bool isWordByte(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_' || c >= 0x80; }

    // PostgreSQL's $tag$...$tag$ (the tag may be empty; it does not start
    // with a digit, so $1 stays a parameter).
    bool openDollarQuote(const char *rest, size_t left) {
        if (write_ > 0 && isWordByte(static_cast<unsigned char>(text_[write_ - 1]))) return false;
        size_t end = 1;
        if (end < left && isDigit(static_cast<unsigned char>(rest[end]))) return false;
        while (end < left && isWordByte(static_cast<unsigned char>(rest[end]))) end++;
        if (end >= left || rest[end] != '$') return false;
        dollar_at_ = write_;
        dollar_length_ = end + 1;
        opener_left_ = end;
        matched_ = 0;
        dollar_content_ = false;
        state_ = kDollarBody;
        return true;
    }

    // Copies the opening tag, takes the content as one "?" and writes the
    // closing tag (the opening one, already written) once all of it is read:
    // the content's "?" and the closing tag together are never longer than
    // what was read since the opening tag.
    bool dollarBody(unsigned char c) {
        if (opener_left_ > 0) {
            put(c);
            opener_left_--;
            return true;
        }
        if (static_cast<unsigned char>(text_[dollar_at_ + matched_]) == c) {
            if (++matched_ == dollar_length_) {
                std::memmove(text_ + write_, text_ + dollar_at_, dollar_length_);
                write_ += dollar_length_;
                state_ = kCopy;
            }
            return true;
        }
        // A partial closing tag that fails to complete was content too; a
        // "$" may start the real one.
        if (!dollar_content_) {
            put('?');
            dollar_content_ = true;
        }
        matched_ = c == '$' ? 1 : 0;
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
    Comment comment_ = kNoComment;
    size_t comment_start_ = 0;  // where the "*" of "/*" was written
    size_t dollar_at_ = 0;      // where the opening $tag$ was written
    size_t dollar_length_ = 0;
    size_t opener_left_ = 0;
    size_t matched_ = 0;  // bytes of the closing $tag$ read so far
    bool dollar_content_ = false;
    bool after_name_ = false;  // a "$" handed over by the identifier state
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
        if (machine.step(text + read, length - read)) {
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
