// What the Laravel hooks read of a call: names, variables, classes, and the
// application methods they call. Request thread only. Nothing here may
// raise a PHP error or leave an exception to the script: calls into PHP go
// through the sandbox, and none of these functions keeps a C++ object with
// a destructor across one.
#include <cstring>

#include "laravel/laravel_private.h"
#include "zend/sandbox.h"
#include "zend_exceptions.h"
#include "zend_interfaces.h"

// The function name as the engine stores it, or null when there is no frame or no function; the
// hooks compare it with literal method names.
zend_string *vorn_laravel_get_method(zend_execute_data *frame) {
    if (!frame || !frame->func) return nullptr;
    return frame->func->common.function_name;
}

// Null for static methods and plain functions, whose This holds no object.
zval *vorn_laravel_this(zend_execute_data *frame) {
    if (!frame || Z_TYPE(frame->This) != IS_OBJECT) return nullptr;
    return &frame->This;
}

// The running object's class comes before the method's scope. For example, a method inherited from
// a framework kernel but called on an App\Http\Kernel gives "App\Http\Kernel", so the suffix
// checks see the application's class.
zend_string *vorn_laravel_get_class(zend_execute_data *frame) {
    if (!frame || !frame->func) return nullptr;
    if (Z_TYPE(frame->This) == IS_OBJECT) return Z_OBJCE(frame->This)->name;
    if (frame->func->common.scope) return frame->func->common.scope->name;
    return nullptr;
}

// Compares only the tail bytes: "App\Http\Kernel" (15 bytes) against "\Http\Kernel" (12) starts at
// offset 3. A suffix longer than the name gives false instead of reading before it.
bool vorn_laravel_string_ends_with(zend_string *text, const char *suffix) {
    if (!text || !suffix) return false;
    size_t length = std::strlen(suffix);
    return ZSTR_LEN(text) >= length && std::memcmp(ZSTR_VAL(text) + ZSTR_LEN(text) - length, suffix, length) == 0;
}

bool vorn_laravel_is_class_of(zend_execute_data *frame, const char *suffix) {
    return vorn_laravel_string_ends_with(vorn_laravel_get_class(frame), suffix);
}

// Matches the part anywhere in the name, so "App\Http\Middleware\Auth" contains "Middleware".
bool vorn_laravel_class_contains(zend_execute_data *frame, const char *part) {
    zend_string *name = vorn_laravel_get_class(frame);
    return name && std::strstr(ZSTR_VAL(name), part) != nullptr;
}

// Looks up a compiled variable by name first. Only when no variable has that name is slot `index`
// used; a negative index turns that fallback off. References are followed, and a variable not yet
// assigned gives null.
zval *vorn_laravel_find_var(zend_execute_data *frame, const char *name, int index) {
    if (!frame || !frame->func || !ZEND_USER_CODE(frame->func->type)) return nullptr;
    const zend_op_array &op_array = frame->func->op_array;
    size_t length = std::strlen(name);
    int found = -1;
    for (int at = 0; at < op_array.last_var; at++) {
        if (zend_string_equals_cstr(op_array.vars[at], name, length)) {
            found = at;
            break;
        }
    }
    if (found < 0 && index >= 0 && index < op_array.last_var) found = index;
    if (found < 0) return nullptr;
    zval *value = ZEND_CALL_VAR_NUM(frame, found);
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_UNDEF ? nullptr : value;
}

// Array elements may be indirect slots or references; both are followed to the value, and an unset
// one gives null.
zval *vorn_laravel_find(zval *array, const char *key) {
    if (!array) return nullptr;
    ZVAL_DEREF(array);
    if (Z_TYPE_P(array) != IS_ARRAY) return nullptr;
    zval *value = zend_hash_str_find(Z_ARRVAL_P(array), key, std::strlen(key));
    if (!value) return nullptr;
    if (Z_TYPE_P(value) == IS_INDIRECT) value = Z_INDIRECT_P(value);
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_UNDEF ? nullptr : value;
}

namespace {

struct method_call {
    zend_object *object;
    zend_function *method;
    zval *result;
    uint32_t argc;
    zval *args;
};

// The sandbox runs a plain callback on a data pointer, so the call's inputs and output travel in
// this struct.
void run_method_call(void *data) {
    auto *call = static_cast<method_call *>(data);
    zend_call_known_instance_method(call->method, call->object, call->result, call->argc, call->args);
}

struct class_lookup {
    zend_string *name;
    zend_class_entry *found;
};

void run_class_lookup(void *data) {
    auto *lookup = static_cast<class_lookup *>(data);
    lookup->found = zend_lookup_class(lookup->name);
}

// The class an object has or a text names; a name may autoload its class,
// which runs the application's autoloader in the sandbox.
zend_class_entry *class_of(zval *value) {
    if (!value) return nullptr;
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_OBJECT) return Z_OBJCE_P(value);
    // Empty names are rejected, and no autoloader runs after exit().
    if (Z_TYPE_P(value) != IS_STRING || Z_STRLEN_P(value) == 0 || php_vorn_sandbox_exit_pending()) return nullptr;
    class_lookup lookup{Z_STR_P(value), nullptr};
    if (!php_vorn_sandbox_call(run_class_lookup, &lookup)) return nullptr;
    return lookup.found;
}

// Never autoloads: a class the application has not loaded yet gives null, so the checks built on
// it are false until then.
zend_class_entry *known_class(const char *name) {
    zend_string *key = zend_string_init(name, std::strlen(name), 0);
    zend_class_entry *found = zend_lookup_class_ex(key, nullptr, ZEND_FETCH_CLASS_NO_AUTOLOAD);
    zend_string_release(key);
    return found;
}

}  // namespace

bool vorn_laravel_call_method(zval *object, const char *method, zval *result, int argc, zval *arg0, zval *arg1) {
    // Every failure path leaves `result` undefined.
    ZVAL_UNDEF(result);
    // A script that called exit() runs none of its code any more, not even
    // for the hooks.
    if (!object || php_vorn_sandbox_exit_pending()) return false;
    ZVAL_DEREF(object);
    if (Z_TYPE_P(object) != IS_OBJECT) return false;
    zend_object *target = Z_OBJ_P(object);
    size_t length = std::strlen(method);
    // Method tables are keyed by lower-case names.
    char *lower = zend_str_tolower_dup(method, length);
    zend_function *function =
        static_cast<zend_function *>(zend_hash_str_find_ptr(&target->ce->function_table, lower, length));
    efree(lower);
    if (!function) return false;
    // At most two arguments; `argc` says how many the method receives, and unused slots stay null.
    // The values are not copied with a new reference, so the caller keeps ownership.
    zval args[2];
    ZVAL_NULL(&args[0]);
    ZVAL_NULL(&args[1]);
    if (arg0) ZVAL_COPY_VALUE(&args[0], arg0);
    if (arg1) ZVAL_COPY_VALUE(&args[1], arg1);
    GC_ADDREF(target);  // the call may drop the script's last reference
    method_call call{target, function, result, static_cast<uint32_t>(argc), args};
    bool ok = php_vorn_sandbox_call(run_method_call, &call);
    OBJ_RELEASE(target);
    // A failed call may have left a partial value in `result`; it is released so the caller has
    // nothing to free.
    if (!ok) {
        zval_ptr_dtor(result);
        ZVAL_UNDEF(result);
        return false;
    }
    // A call that produced no value also counts as a failure. So true always means `result` holds
    // a value the caller must release.
    if (Z_ISUNDEF_P(result)) return false;
    return true;
}

bool vorn_laravel_is_subclass_of(zval *value, const char *class_name) {
    zend_class_entry *parent = known_class(class_name);
    if (!parent) return false;
    zend_class_entry *ce = class_of(value);
    // Strict: the named class itself gives false.
    return ce && ce != parent && instanceof_function(ce, parent);
}

bool vorn_laravel_class_implements(zval *value, const char *interface_name) {
    zend_class_entry *interface = known_class(interface_name);
    if (!interface) return false;
    zend_class_entry *ce = class_of(value);
    // Unlike the subclass check, a value naming the interface itself also matches.
    return ce && instanceof_function(ce, interface);
}

void vorn_laravel_set_transaction_name(const char *name, size_t length) {
    // `length` bounds the copy, so `name` need not be NUL-terminated. A longer name is cut to the
    // buffer's room, and the terminator is always written.
    char *target = VORN_G(transaction_name);
    size_t room = sizeof(VORN_G(transaction_name)) - 1;
    if (length > room) length = room;
    std::memcpy(target, name, length);
    target[length] = '\0';
}
