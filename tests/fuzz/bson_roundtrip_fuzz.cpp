// Runs the input as a program of appends, then reads the document back and
// checks every element against what was appended. Also copies it element by
// element and prints it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorn/bson.h"

namespace {

// Expected record of one appended element; only the fields that the comments mark for its type are
// set, and everything else keeps its default.
struct Element {
    int type;
    std::string key;
    int64_t number = 0;             // int, long, bool, date
    double real = 0;                // double
    std::string text;               // string, code, symbol, regex pattern, binary bytes, oid bytes
    std::string text2;              // regex options
    char subtype = 0;               // binary
    std::vector<Element> children;  // object, array, embedded document, code scope

    // The type starts as the given code, and step() overwrites the 0 it passes once the operation
    // is chosen.
    Element(int type_byte, std::string name) : type(type_byte), key(std::move(name)) {}
};

// Aborting makes libFuzzer record the input as a crash, and the message names the check and the
// key it failed on.
[[noreturn]] void fail(const char *what, const std::string &key) {
    std::fprintf(stderr, "mismatch: %s at key \"%s\"\n", what, key.c_str());
    std::abort();
}

// Installed as the library's error handler in LLVMFuzzerInitialize, so any error the library
// reports through it ends the run.
void no_errors_expected(const char *message) {
    std::fprintf(stderr, "unexpected BSON error: %s\n", message);
    std::abort();
}

void check(bool ok, const char *what, const std::string &key) {
    if (!ok) fail(what, key);
}

// Keys and texts stop at their first NUL, as the writer sees them.
std::string c_text(FuzzedDataProvider &in, size_t max) {
    // The string is cut at its first NUL, so "ab\0cd" becomes "ab"; the expected key or text then
    // matches the C string the writer receives.
    std::string s = in.ConsumeRandomLengthString(max);
    return std::string(s.c_str());
}

// Declared ahead because check_element and check_document call each other for nested objects,
// arrays and code scopes.
void check_document(const char *data, const std::vector<Element> &expected, const std::string &where);

// The iterator must already be on the element, placed there by vorn_bson_iterator_next in
// check_document.
void check_element(const vorn_bson_iterator &it, const Element &e) {
    const std::string &k = e.key;
    check(vorn_bson_iterator_type(&it) == e.type, "type", k);
    check(k == vorn_bson_iterator_key(&it), "key", k);
    // The converting readers must be defined for any value.
    (void)vorn_bson_iterator_int(&it);
    (void)vorn_bson_iterator_long(&it);
    (void)vorn_bson_iterator_double(&it);
    (void)vorn_bson_iterator_bool(&it);
    switch (e.type) {
        case VORN_BSON_DOUBLE: {
            double d = vorn_bson_iterator_double(&it);
            // Compares bits rather than using ==, so a NaN read back matches the NaN appended and
            // -0.0 is kept apart from 0.0.
            check(std::memcmp(&d, &e.real, sizeof d) == 0, "double", k);
            break;
        }
        case VORN_BSON_STRING:
        case VORN_BSON_SYMBOL:
        case VORN_BSON_CODE:
            // The length counts the terminating NUL, so "ab" must report 3.
            check(vorn_bson_iterator_string_len(&it) == static_cast<int>(e.text.size() + 1), "string length", k);
            check(e.text == vorn_bson_iterator_string(&it), "string", k);
            // Strings and code must also read back through the code accessor; symbols are exempt
            // from that check.
            check(e.type == VORN_BSON_SYMBOL || e.text == vorn_bson_iterator_code(&it), "code", k);
            break;
        case VORN_BSON_OBJECT:
        case VORN_BSON_ARRAY: {
            vorn_bson sub;
            vorn_bson_iterator_subobject(&it, &sub);
            // Recurses with the parent's key as the location reported if the nested document ends
            // in the wrong place.
            check_document(sub.data, e.children, k);
            break;
        }
        case VORN_BSON_BINDATA:
            // Binary text comes from ConsumeRandomLengthString, not c_text, so embedded NULs stay
            // and every byte is compared.
            check(vorn_bson_iterator_bin_len(&it) == static_cast<int>(e.text.size()), "binary length", k);
            check(vorn_bson_iterator_bin_type(&it) == e.subtype, "binary subtype", k);
            check(std::memcmp(vorn_bson_iterator_bin_data(&it), e.text.data(), e.text.size()) == 0, "binary", k);
            break;
        case VORN_BSON_OID: {
            // Checks the 12 raw bytes first, then checks that the hex form parses back to the same
            // bytes; the buffer holds 24 hex digits plus a NUL.
            check(std::memcmp(vorn_bson_iterator_oid(&it)->bytes, e.text.data(), 12) == 0, "oid", k);
            char hex[25];
            vorn_bson_oid_to_string(vorn_bson_iterator_oid(&it), hex);
            vorn_bson_oid_t back;
            vorn_bson_oid_from_string(&back, hex);
            check(std::memcmp(back.bytes, e.text.data(), 12) == 0, "oid text", k);
            break;
        }
        case VORN_BSON_BOOL:
            // Any nonzero int that was appended must read back as true.
            check(vorn_bson_iterator_bool(&it) == (e.number != 0), "bool", k);
            break;
        case VORN_BSON_DATE:
            check(vorn_bson_iterator_date(&it) == e.number, "date", k);
            // The expected seconds use C++ division, which truncates toward zero, so -1500 ms
            // expects -1.
            check(vorn_bson_iterator_time_t(&it) == e.number / 1000, "time_t", k);
            break;
        case VORN_BSON_REGEX:
            check(e.text == vorn_bson_iterator_regex(&it), "regex", k);
            check(e.text2 == vorn_bson_iterator_regex_opts(&it), "regex options", k);
            break;
        case VORN_BSON_CODEWSCOPE: {
            check(e.text == vorn_bson_iterator_code(&it), "code with scope", k);
            vorn_bson scope;
            vorn_bson_iterator_code_scope(&it, &scope);
            check_document(scope.data, e.children, k);
            break;
        }
        case VORN_BSON_INT:
            check(vorn_bson_iterator_int(&it) == e.number, "int", k);
            check(vorn_bson_iterator_long(&it) == e.number, "int as long", k);
            break;
        case VORN_BSON_LONG:
            check(vorn_bson_iterator_long(&it) == e.number, "long", k);
            // A long read as int must keep only its low 32 bits, so 4294967301 expects 5.
            check(vorn_bson_iterator_int(&it) == static_cast<int32_t>(e.number), "long as int", k);
            break;
        default:  // undefined, null: no value
            break;
    }
}

// Walks the expected elements in order; each next() must return that element's type, and the
// document must end right after the last one.
void check_document(const char *data, const std::vector<Element> &expected, const std::string &where) {
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, data);
    for (const Element &e : expected) {
        check(vorn_bson_iterator_next(&it) == e.type, "next", e.key);
        check_element(it, e);
    }
    check(vorn_bson_iterator_next(&it) == 0, "end of document", where);
    // The length field covers exactly the elements and the end byte.
    check(it.cur == data + vorn_bson_size_from_buffer(data) - 1, "document length", where);
}

// A small document of one string, for the embedded-document and scope appends.
std::vector<Element> one_string_document(vorn_bson *doc, const std::string &text) {
    // Builds a standalone document {"s": text} in doc, which the caller destroys, and returns the
    // matching expected children.
    vorn_bson_buffer b;
    vorn_bson_buffer_init(&b);
    vorn_bson_append_string(&b, "s", text.c_str());
    vorn_bson_from_buffer(doc, &b);
    Element e{VORN_BSON_STRING, "s"};
    e.text = text;
    return {e};
}

// Pairs the buffer being written with a mirror tree of expected elements; open holds the objects
// and arrays whose start was appended and whose finish was not.
struct Program {
    vorn_bson_buffer b;
    std::vector<Element> top;
    // These pointers stay valid because only the innermost open element's children grow; its
    // parent's vector is appended to only after it is closed.
    std::vector<Element *> open;  // innermost last

    // New elements go into the innermost open container, or into the top level when nothing is
    // open.
    std::vector<Element> &siblings() { return open.empty() ? top : open.back()->children; }

    // Array elements get the decimal indexes callers supply.
    std::string next_key(FuzzedDataProvider &in) {
        // Inside an array the key is the next child's index and consumes no input, so the third
        // child gets "2"; 12 chars fit any int.
        if (!open.empty() && open.back()->type == VORN_BSON_ARRAY) {
            char index[12];
            vorn_bson_numstr(index, static_cast<int>(siblings().size()));
            return index;
        }
        return c_text(in, 12);
    }

    // Every successful append must return the buffer itself, and only then is the element recorded
    // as expected.
    void expect(vorn_bson_buffer *result, Element e) {
        if (result != &b) fail("append failed", e.key);
        siblings().push_back(std::move(e));
    }

    // Ops 0 to 13 append one value or a one-string document, 14 and 15 open an object or array,
    // and the default ops 16 and 17 close one.
    void step(FuzzedDataProvider &in) {
        int op = in.ConsumeIntegralInRange(0, 17);
        Element e{0, next_key(in)};
        const char *key = e.key.c_str();
        switch (op) {
            case 0:
                e.type = VORN_BSON_DOUBLE;
                e.real = in.ConsumeFloatingPoint<double>();
                if (in.ConsumeBool()) {
                    uint64_t bits = in.ConsumeIntegral<uint64_t>();  // NaNs and infinities too
                    std::memcpy(&e.real, &bits, sizeof bits);
                }
                return expect(vorn_bson_append_double(&b, key, e.real), e);
            case 1:
            case 2:
            case 3:
                e.type = op == 1 ? VORN_BSON_STRING : op == 2 ? VORN_BSON_CODE : VORN_BSON_SYMBOL;
                e.text = c_text(in, 300);
                return expect(op == 1   ? vorn_bson_append_string(&b, key, e.text.c_str())
                              : op == 2 ? vorn_bson_append_code(&b, key, e.text.c_str())
                                        : vorn_bson_append_symbol(&b, key, e.text.c_str()),
                              e);
            case 4:
            case 5: {
                vorn_bson doc;
                e.children = one_string_document(&doc, c_text(in, 40));
                vorn_bson_buffer *result;
                if (op == 4) {
                    e.type = VORN_BSON_OBJECT;
                    result = vorn_bson_append_bson(&b, key, &doc);
                } else {
                    e.type = VORN_BSON_CODEWSCOPE;
                    e.text = c_text(in, 40);
                    result = vorn_bson_append_code_w_scope(&b, key, e.text.c_str(), &doc);
                }
                // The expected children already hold their own copy of the text, so doc can go as
                // soon as the append returns.
                vorn_bson_destroy(&doc);
                return expect(result, e);
            }
            case 6:
                e.type = VORN_BSON_BINDATA;
                e.subtype = static_cast<char>(in.ConsumeIntegral<uint8_t>());
                e.text = in.ConsumeRandomLengthString(300);
                return expect(
                    vorn_bson_append_binary(&b, key, e.subtype, e.text.data(), static_cast<int>(e.text.size())), e);
            case 7: {
                e.type = VORN_BSON_OID;
                // Zeroed first, so when fewer than 12 input bytes remain the missing bytes are
                // zero in both the oid and the expected text.
                vorn_bson_oid_t oid = {};
                std::string bytes = in.ConsumeBytesAsString(12);
                std::memcpy(oid.bytes, bytes.data(), bytes.size());
                e.text.assign(oid.bytes, 12);
                return expect(vorn_bson_append_oid(&b, key, &oid), e);
            }
            case 8:
                e.type = VORN_BSON_BOOL;
                e.number = in.ConsumeIntegral<int>();
                return expect(vorn_bson_append_bool(&b, key, static_cast<int>(e.number)), e);
            case 9:
                e.type = VORN_BSON_DATE;
                if (in.ConsumeBool()) {
                    e.number = in.ConsumeIntegral<int64_t>();
                    return expect(vorn_bson_append_date(&b, key, e.number), e);
                } else {
                    // Bounding seconds to ±2^40 keeps the product within int64, because 2^40 *
                    // 1000 is about 1.1e15.
                    time_t seconds = in.ConsumeIntegralInRange<time_t>(-(1LL << 40), 1LL << 40);
                    e.number = static_cast<int64_t>(seconds) * 1000;
                    return expect(vorn_bson_append_time_t(&b, key, seconds), e);
                }
            case 10:
                e.type = in.ConsumeBool() ? VORN_BSON_NULL : VORN_BSON_UNDEFINED;
                return expect(
                    e.type == VORN_BSON_NULL ? vorn_bson_append_null(&b, key) : vorn_bson_append_undefined(&b, key), e);
            case 11:
                e.type = VORN_BSON_REGEX;
                e.text = c_text(in, 40);
                e.text2 = c_text(in, 8);
                return expect(vorn_bson_append_regex(&b, key, e.text.c_str(), e.text2.c_str()), e);
            case 12:
                e.type = VORN_BSON_INT;
                e.number = in.ConsumeIntegral<int32_t>();
                return expect(vorn_bson_append_int(&b, key, static_cast<int32_t>(e.number)), e);
            case 13:
                e.type = VORN_BSON_LONG;
                e.number = in.ConsumeIntegral<int64_t>();
                return expect(vorn_bson_append_long(&b, key, e.number), e);
            case 14:
            case 15: {
                e.type = op == 14 ? VORN_BSON_OBJECT : VORN_BSON_ARRAY;
                vorn_bson_buffer *result =
                    op == 14 ? vorn_bson_append_start_object(&b, key) : vorn_bson_append_start_array(&b, key);
                // With VORN_BSON_MAX_DEPTH levels already open, one more start must be refused,
                // and nothing is recorded for it.
                if (open.size() == VORN_BSON_MAX_DEPTH) {
                    if (result) fail("opened beyond the depth limit", e.key);
                    return;
                }
                expect(result, e);
                // siblings() still names the parent here, so this points at the element just
                // recorded, which becomes the innermost open one.
                open.push_back(&siblings().back());
                return;
            }
            default:
                if (open.empty()) {
                    // Closing with nothing open must return null and leave the mirror unchanged.
                    if (vorn_bson_append_finish_object(&b)) fail("closed with nothing open", e.key);
                    return;
                }
                if (vorn_bson_append_finish_object(&b) != &b) fail("finish_object failed", open.back()->key);
                open.pop_back();
                return;
        }
    }
};

// A /dev/null handle opened once in LLVMFuzzerInitialize and swapped in for stderr while printing.
FILE *quiet_stderr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vorn_set_bson_err_handler(no_errors_expected);
    // Output of vorn_bson_print on stdout is discarded, and a failed redirect stops the run at
    // start.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    quiet_stderr = std::fopen("/dev/null", "w");
    if (!quiet_stderr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Program p;
    if (!vorn_bson_buffer_init(&p.b)) std::abort();
    while (in.remaining_bytes() > 0) p.step(in);
    // Closes whatever the input left open, innermost first, so the document is complete before it
    // is finished.
    while (!p.open.empty()) {
        if (vorn_bson_append_finish_object(&p.b) != &p.b) fail("closing failed", p.open.back()->key);
        p.open.pop_back();
    }
    char *doc_data = vorn_bson_buffer_finish(&p.b);
    // Finishing a second time must return the same pointer.
    if (!doc_data || vorn_bson_buffer_finish(&p.b) != doc_data) fail("finish", "");
    check_document(doc_data, p.top, "");

    vorn_bson doc;
    vorn_bson_init(&doc, doc_data, 0);
    // Keys can repeat, so find must return the first element with the key; for keys a, b, a, the
    // third lookup expects the type of top[0].
    for (size_t i = 0; i < p.top.size(); ++i) {
        size_t first = 0;
        while (p.top[first].key != p.top[i].key) ++first;
        vorn_bson_iterator it;
        if (vorn_bson_find(&it, &doc, p.top[i].key.c_str()) != p.top[first].type) fail("find", p.top[i].key);
    }

    // An element-by-element copy is the same document.
    vorn_bson_buffer copy;
    vorn_bson_buffer_init(&copy);
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, doc_data);
    // Stops at 0, the end of the document.
    while (vorn_bson_iterator_next(&it) > 0) {
        if (vorn_bson_append_element(&copy, nullptr, &it) != &copy) fail("append_element", vorn_bson_iterator_key(&it));
    }
    const char *copied = vorn_bson_buffer_finish(&copy);
    // The copy must match the original in its length field and in every byte.
    int doc_size = vorn_bson_size(&doc);
    if (vorn_bson_size_from_buffer(copied) != doc_size || std::memcmp(copied, doc_data, static_cast<size_t>(doc_size)))
        fail("copy", "");
    vorn_bson_buffer_destroy(&copy);

    // The printer names unprintable types on stderr; keep the fuzzer's log
    // readable. libFuzzer and the sanitizers hold their own handle on fd 2.
    FILE *saved_stderr = stderr;
    stderr = quiet_stderr;
    vorn_bson_print(&doc);
    // Restored so that any later fail() message reaches the real stderr.
    stderr = saved_stderr;
    // Destroyed only after the last use of doc and doc_data, which came from finishing this
    // buffer.
    vorn_bson_buffer_destroy(&p.b);
    return 0;
}
