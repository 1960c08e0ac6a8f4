// Text and BSON backtraces and the current function's arguments.
// Request thread only; every result is request heap.
#include "errors/backtrace.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "zend_builtin_functions.h"
#include "zend_smart_str.h"

#include "request/zval_bson.h"

namespace {

// What a limit of 0 stands for.
constexpr int kUnlimitedFrames = 99999;
// Digits "%.*G" shows when the engine's precision is -1 (shortest form).
constexpr int kRoundTripDigits = 17;

bool php_code_executes(void) {
    return EG(active) && EG(current_execute_data);
}

// `limit` frames of the executing code's backtrace and one more, which
// tells whether the stack goes on beyond the limit.
void fetch_backtrace(zval *backtrace, int limit) {
    zend_fetch_debug_backtrace(backtrace, 0, 0, limit < INT_MAX ? limit + 1 : limit);
}

HashTable *frame_table(zval *frame) {
    ZVAL_DEREF(frame);
    if (Z_TYPE_P(frame) == IS_ARRAY) return Z_ARRVAL_P(frame);
    if (Z_TYPE_P(frame) == IS_OBJECT) return Z_OBJ_HT_P(frame)->get_properties(Z_OBJ_P(frame));
    return nullptr;
}

// A frame's entry by one of the engine's known keys ("file", "line", ...):
// their hashes are computed once, which every traced call's backtrace
// profits from.
zval *frame_entry(HashTable *frame, zend_known_string_id key) {
    zval *value = zend_hash_find_known_hash(frame, ZSTR_KNOWN(key));
    if (value) ZVAL_DEREF(value);
    return value;
}

const zend_string *frame_string(HashTable *frame, zend_known_string_id key) {
    zval *value = frame_entry(frame, key);
    return value && Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : nullptr;
}

// One argument by its type: a string's content is never shown. False when
// the value has no rendering (undefined, internal types).
bool append_argument(smart_str *text, zval *value) {
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_NULL:
            smart_str_appendl(text, "NULL", 4);
            return true;
        case IS_FALSE:
            smart_str_appendl(text, "false", 5);
            return true;
        case IS_TRUE:
            smart_str_appendl(text, "true", 4);
            return true;
        case IS_LONG:
            smart_str_append_long(text, Z_LVAL_P(value));
            return true;
        case IS_DOUBLE: {
            int digits = EG(precision) < 0 ? kRoundTripDigits : static_cast<int>(EG(precision));
            smart_str_append_printf(text, "%.*G", digits, Z_DVAL_P(value));
            return true;
        }
        case IS_STRING:
            smart_str_appendl(text, "String", 6);
            return true;
        case IS_ARRAY:
            smart_str_appendl(text, "Array", 5);
            return true;
        case IS_OBJECT:
            smart_str_appendl(text, "Object(", 7);
            smart_str_append(text, Z_OBJCE_P(value)->name);
            smart_str_appendc(text, ')');
            return true;
        case IS_RESOURCE:
            smart_str_appendl(text, "Resource id #", 13);
            smart_str_append_long(text, Z_RES_HANDLE_P(value));
            return true;
        default:
            return false;
    }
}

void append_frame(smart_str *text, HashTable *frame, int number) {
    smart_str_appendc(text, '#');
    smart_str_append_long(text, number);
    smart_str_appendc(text, ' ');
    if (const zend_string *file = frame_string(frame, ZEND_STR_FILE)) {
        zval *line = frame_entry(frame, ZEND_STR_LINE);
        smart_str_append(text, const_cast<zend_string *>(file));
        smart_str_appendc(text, '(');
        smart_str_append_long(text, line && Z_TYPE_P(line) == IS_LONG ? Z_LVAL_P(line) : 0);
        smart_str_appendl(text, "): ", 3);
    } else {
        smart_str_appendl(text, "[internal function]: ", 21);
    }
    for (zend_known_string_id key : {ZEND_STR_CLASS, ZEND_STR_TYPE, ZEND_STR_FUNCTION}) {
        if (const zend_string *part = frame_string(frame, key)) smart_str_append(text, const_cast<zend_string *>(part));
    }
    smart_str_appendc(text, '(');
    zval *args = frame_entry(frame, ZEND_STR_ARGS);
    if (args && Z_TYPE_P(args) == IS_ARRAY) {
        bool any = false;
        zval *arg;
        // clang-format off
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(args), arg) {
            if (append_argument(text, arg)) {
                smart_str_appendl(text, ", ", 2);
                any = true;
            }
        } ZEND_HASH_FOREACH_END();
        // clang-format on
        if (any) ZSTR_LEN(text->s) -= 2;
    }
    smart_str_appendl(text, ")\n", 2);
}

char *finish_text(smart_str *text, size_t *length) {
    smart_str_0(text);
    if (!text->s) {
        if (length) *length = 0;
        return estrdup("");
    }
    if (length) *length = ZSTR_LEN(text->s);
    char *copy = estrndup(ZSTR_VAL(text->s), ZSTR_LEN(text->s));
    smart_str_free(text);
    return copy;
}

char *document_of(HashTable *table, size_t *length) {
    serialize_buffer buf;
    vorn_serialize_buffer_init(&buf, 1024);
    vorn_zval_to_bson(&buf, table, 0);
    if (length) *length = static_cast<size_t>(buf.pos - buf.start);
    return buf.start;
}

}  // namespace

char *vorn_make_backtrace(int limit, size_t *length, HashTable *backtrace) {
    if (!backtrace) return nullptr;
    int budget = limit > 0 ? limit : kUnlimitedFrames;
    int number = 0;
    smart_str text = {};
    zval *frame;
    // clang-format off
    ZEND_HASH_FOREACH_VAL(backtrace, frame) {
        if (budget == 0) break;
        budget--;
        HashTable *table = frame_table(frame);
        if (!table) {
            smart_str_appendl(&text, "[invalid frame]\n", 16);
            continue;
        }
        append_frame(&text, table, number++);
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    if (budget > 0) {
        smart_str_appendc(&text, '#');
        smart_str_append_long(&text, number);
        smart_str_appendl(&text, " {main}", 7);
    }
    return finish_text(&text, length);
}

char *vorn_get_backtrace(int limit, size_t *length) {
    if (!php_code_executes()) return nullptr;
    if (limit <= 0) limit = kUnlimitedFrames;
    zval backtrace;
    fetch_backtrace(&backtrace, limit);
    char *text = Z_TYPE(backtrace) == IS_ARRAY ? vorn_make_backtrace(limit, length, Z_ARRVAL(backtrace)) : nullptr;
    zval_ptr_dtor(&backtrace);
    return text;
}

char *vorn_get_backtrace_bson(size_t *length, zval *backtrace_out) {
    if (!php_code_executes()) return nullptr;
    zval backtrace;
    zend_fetch_debug_backtrace(&backtrace, 0, 0, kVornBacktraceFrames);
    char *document = Z_TYPE(backtrace) == IS_ARRAY ? document_of(Z_ARRVAL(backtrace), length) : nullptr;
    if (backtrace_out) {
        ZVAL_COPY_VALUE(backtrace_out, &backtrace);
    } else {
        zval_ptr_dtor(&backtrace);
    }
    return document;
}

char *vorn_get_args_bson(size_t *length, HashTable *backtrace) {
    zval fetched;
    ZVAL_UNDEF(&fetched);
    if (!backtrace) {
        if (!php_code_executes()) return nullptr;
        zend_fetch_debug_backtrace(&fetched, 0, 0, 1);
        if (Z_TYPE(fetched) != IS_ARRAY) {
            zval_ptr_dtor(&fetched);
            return nullptr;
        }
        backtrace = Z_ARRVAL(fetched);
    }
    char *document = nullptr;
    zval *frame = zend_hash_index_find(backtrace, 0);
    HashTable *table = frame ? frame_table(frame) : nullptr;
    zval *args = table ? frame_entry(table, ZEND_STR_ARGS) : nullptr;
    if (args && Z_TYPE_P(args) == IS_ARRAY) document = document_of(Z_ARRVAL_P(args), length);
    zval_ptr_dtor(&fetched);
    return document;
}
