// Text and BSON backtraces and the current function's arguments.
// Request thread only; every result is request heap.
#include "errors/backtrace.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "zend_attributes.h"
#include "zend_builtin_functions.h"

#include "request/zval_bson.h"

namespace {

// What a limit of 0 stands for.
constexpr int kUnlimitedFrames = 99999;
// Digits "%.*G" shows when the engine's precision is -1 (shortest form).
constexpr int kRoundTripDigits = 17;

// A backtrace's text as it is written: one request-heap buffer that grows
// by doubling and is handed out as it is, NUL-terminated (no copy at the
// end). No destructor: an allocation failing on the memory limit leaves by
// the engine's bail-out, and the buffer goes with the request heap.
struct Text {
    char *data;
    size_t length;
    size_t capacity;

    void reserve(size_t more) {
        if (length + more < capacity) return;
        size_t grown = capacity ? capacity * 2 : 256;
        while (grown <= length + more) grown *= 2;
        data = static_cast<char *>(erealloc(data, grown));
        capacity = grown;
    }
    void append(const char *bytes, size_t count) {
        reserve(count);
        std::memcpy(data + length, bytes, count);
        length += count;
    }
    template <size_t N>
    void append(const char (&literal)[N]) {
        append(literal, N - 1);
    }
    void append(const zend_string *text) { append(ZSTR_VAL(text), ZSTR_LEN(text)); }
    void append(char c) {
        reserve(1);
        data[length++] = c;
    }
    void append_long(zend_long number) {
        char digits[MAX_LENGTH_OF_LONG + 1];
        char *end = digits + sizeof(digits) - 1;
        *end = '\0';
        char *start = zend_print_long_to_buf(end, number);
        append(start, static_cast<size_t>(end - start));
    }
    // The text, NUL-terminated; the buffer is the caller's (efree).
    char *release(size_t *out_length) {
        reserve(1);
        data[length] = '\0';
        if (out_length) *out_length = length;
        char *result = data;
        *this = {};
        return result;
    }
    void discard(void) {
        if (data) efree(data);
        *this = {};
    }
};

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
bool append_argument(Text *text, zval *value) {
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_NULL:
            text->append("NULL");
            return true;
        case IS_FALSE:
            text->append("false");
            return true;
        case IS_TRUE:
            text->append("true");
            return true;
        case IS_LONG:
            text->append_long(Z_LVAL_P(value));
            return true;
        case IS_DOUBLE: {
            int digits = EG(precision) < 0 ? kRoundTripDigits : static_cast<int>(EG(precision));
            zend_string *shown = zend_strpprintf(0, "%.*G", digits, Z_DVAL_P(value));
            text->append(shown);
            zend_string_release(shown);
            return true;
        }
        case IS_STRING:
            text->append("String");
            return true;
        case IS_ARRAY:
            text->append("Array");
            return true;
        case IS_OBJECT:
            text->append("Object(");
            text->append(Z_OBJCE_P(value)->name);
            text->append(')');
            return true;
        case IS_RESOURCE:
            text->append("Resource id #");
            text->append_long(Z_RES_HANDLE_P(value));
            return true;
        default:
            return false;
    }
}

// "#n file(line): " or "#n [internal function]: ", then the callee's
// class, call type and name: the head of a frame's line, whatever holds it.
void append_frame_head(Text *text, int number, const zend_string *file, zend_long line, const zend_string *scope,
                       const zend_string *type, const zend_string *function) {
    text->append('#');
    text->append_long(number);
    text->append(' ');
    if (file) {
        text->append(file);
        text->append('(');
        text->append_long(line);
        text->append("): ");
    } else {
        text->append("[internal function]: ");
    }
    for (const zend_string *part : {scope, type, function}) {
        if (part) text->append(part);
    }
    text->append('(');
}

// Each renderable argument followed by ", ", the last separator taken back.
void append_argument_list(Text *text, bool any) {
    if (any) text->length -= 2;
    text->append(")\n");
}

void append_frame(Text *text, HashTable *frame, int number) {
    const zend_string *file = frame_string(frame, ZEND_STR_FILE);
    zval *line = file ? frame_entry(frame, ZEND_STR_LINE) : nullptr;
    append_frame_head(text, number, file, line && Z_TYPE_P(line) == IS_LONG ? Z_LVAL_P(line) : 0,
                      frame_string(frame, ZEND_STR_CLASS), frame_string(frame, ZEND_STR_TYPE),
                      frame_string(frame, ZEND_STR_FUNCTION));
    zval *args = frame_entry(frame, ZEND_STR_ARGS);
    bool any = false;
    if (args && Z_TYPE_P(args) == IS_ARRAY) {
        zval *arg;
        // clang-format off
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(args), arg) {
            if (append_argument(text, arg)) {
                text->append(", ");
                any = true;
            }
        } ZEND_HASH_FOREACH_END();
        // clang-format on
    }
    append_argument_list(text, any);
}

// The arguments of a frame as the engine's backtrace array lists them
// (declared ones from the frame's slots, extra ones after its temporaries;
// an undefined slot as NULL), rendered straight from the frame.
void append_frame_arguments(Text *text, zend_execute_data *call) {
    zend_function *func = call->func;
    uint32_t count = ZEND_CALL_NUM_ARGS(call);
    uint32_t in_slots = count;
    if (func->type == ZEND_USER_FUNCTION && func->op_array.num_args < count) in_slots = func->op_array.num_args;
    zval *value = ZEND_CALL_ARG(call, 1);
    bool any = false;
    for (uint32_t at = 0; at < count; at++, value++) {
        if (at == in_slots) value = ZEND_CALL_VAR_NUM(call, func->op_array.last_var + func->op_array.T);
        if (Z_TYPE_P(value) == IS_UNDEF) {
            text->append("NULL, ");
            any = true;
        } else if (append_argument(text, value)) {
            text->append(", ");
            any = true;
        }
    }
    append_argument_list(text, any);
}

// The frame the engine's backtrace would take a caller's file and line from,
// or the internal function that called: what each frame's line starts with.
// False for shapes whose rendering this walk leaves to the engine's array.
bool caller_position(zend_execute_data *call, zend_execute_data *prev, const zend_string **file, zend_long *line) {
    *file = nullptr;
    *line = 0;
    if (!prev->func) return false;
    if (ZEND_USER_CODE(prev->func->common.type)) {
        const zend_op *opline = prev->opline;
        if (!opline || opline->opcode == ZEND_HANDLE_EXCEPTION) return false;
        if (opline->opcode == ZEND_INCLUDE_OR_EVAL && ZEND_CALL_KIND(call) == ZEND_CALL_TOP_FUNCTION) return false;
        *file = prev->func->op_array.filename;
        *line = opline->lineno;
        return true;
    }
    return (prev->func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) == 0;
}

// Whether a parameter of `func` is marked #[\SensitiveParameter]: the
// engine's array hides those arguments' values.
bool has_sensitive_parameter(const zend_function *func) {
    if (!func->common.attributes) return false;
    void *listed;
    // clang-format off
    ZEND_HASH_FOREACH_PTR(func->common.attributes, listed) {
        auto *attribute = static_cast<const zend_attribute *>(listed);
        if (attribute->offset != 0 && zend_string_equals_literal(attribute->lcname, "sensitiveparameter")) return true;
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    return false;
}

// Whether the engine's array names `func` by its own name in a class that
// renames trait methods: it names a method by the key under which the
// class (of the object, else the method's) lists it, an alias included, and
// a function the class does not list by its own name. Each key of a class
// holds a function of its own, so the entry under `func`'s own name decides:
// `func` itself, or none, gives its own name; another function leaves the
// naming to the array.
bool named_as_declared(const zend_function *func, zend_class_entry *ce) {
    const zend_string *name = func->common.function_name;
    char lower[128];
    if (ZSTR_LEN(name) >= sizeof(lower)) return false;
    zend_str_tolower_copy(lower, ZSTR_VAL(name), ZSTR_LEN(name));
    const void *listed = zend_hash_str_find_ptr(&ce->function_table, lower, ZSTR_LEN(name));
    return !listed || listed == func;
}

// The executing code's backtrace text read from the frames themselves, the
// same text vorn_make_backtrace writes for the engine's backtrace array but
// without building that array (a copy of every frame and argument) first:
// every database span's entry event carries one. Covers plain function and
// method calls, closures and internal callers; false (the text is to be
// dropped) for what only the array gets right: generators, include and eval
// frames, magic-method trampolines, methods called by a trait alias, named
// extra arguments, sensitive parameters, rebuilt symbol tables, unwinding
// frames.
bool append_frames(Text *text, int limit, int *written) {
    if (EG(filename_override)) return false;
    int &number = *written;
    number = 0;
    zend_execute_data *call = EG(current_execute_data);
    while (call && number < limit) {
        zend_execute_data *prev = call->prev_execute_data;
        uint32_t info = ZEND_CALL_INFO(call);
        zend_function *func = call->func;
        if (!prev) {
            // The script's own code ends the stack; a function without it
            // (a handler the engine called) is the array's to render.
            if (!(info & ZEND_CALL_TOP) || (func && !func->common.function_name)) break;
            return false;
        }
        if (!func || !func->common.function_name || (info & (ZEND_CALL_GENERATOR | ZEND_CALL_HAS_EXTRA_NAMED_PARAMS)) ||
            (func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) || has_sensitive_parameter(func) ||
            (func->type == ZEND_USER_FUNCTION && (info & ZEND_CALL_HAS_SYMBOL_TABLE))) {
            return false;
        }
        if (func->common.scope && func->common.scope->trait_aliases &&
            !named_as_declared(func, Z_TYPE(call->This) == IS_OBJECT ? Z_OBJCE(call->This) : func->common.scope)) {
            return false;
        }
        const zend_string *file;
        zend_long line;
        if (!caller_position(call, prev, &file, &line)) return false;
        const zend_string *scope = nullptr;
        const zend_string *type = nullptr;
        if (Z_TYPE(call->This) == IS_OBJECT) {
            zend_object *object = Z_OBJ(call->This);
            if (func->common.scope) {
                scope = func->common.scope->name;
            } else if (object->handlers->get_class_name == zend_std_get_class_name) {
                scope = object->ce->name;
            } else {
                return false;
            }
            type = ZSTR_KNOWN(ZEND_STR_OBJECT_OPERATOR);
        } else if (func->common.scope) {
            scope = func->common.scope->name;
            type = ZSTR_KNOWN(ZEND_STR_PAAMAYIM_NEKUDOTAYIM);
        }
        append_frame_head(text, number++, file, line, scope, type, func->common.function_name);
        append_frame_arguments(text, call);
        call = prev;
    }
    return true;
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
    Text text = {};
    zval *frame;
    // clang-format off
    ZEND_HASH_FOREACH_VAL(backtrace, frame) {
        if (budget == 0) break;
        budget--;
        HashTable *table = frame_table(frame);
        if (!table) {
            text.append("[invalid frame]\n");
            continue;
        }
        append_frame(&text, table, number++);
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    if (budget > 0) {
        text.append('#');
        text.append_long(number);
        text.append(" {main}");
    }
    return text.release(length);
}

char *vorn_get_backtrace(int limit, size_t *length) {
    if (!php_code_executes()) return nullptr;
    if (limit <= 0) limit = kUnlimitedFrames;
    Text text = {};
    int written;
    if (append_frames(&text, limit, &written)) {
        if (written < limit) {
            text.append('#');
            text.append_long(written);
            text.append(" {main}");
        }
        return text.release(length);
    }
    text.discard();
    zval backtrace;
    fetch_backtrace(&backtrace, limit);
    char *result = Z_TYPE(backtrace) == IS_ARRAY ? vorn_make_backtrace(limit, length, Z_ARRVAL(backtrace)) : nullptr;
    zval_ptr_dtor(&backtrace);
    return result;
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
