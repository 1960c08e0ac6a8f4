/* Inside the Laravel instrumentation: the hook records, the registry's
 * building, and the frame functions the hooks inspect calls with.
 *
 * Request thread only, but for the registry, which module start-up builds
 * and nothing changes afterwards. */
#ifndef PHP_CORVATIDE_LARAVEL_PRIVATE_H
#define PHP_CORVATIDE_LARAVEL_PRIVATE_H

#include "laravel/laravel.h"

/* One hook of a method: `filter` accepts the call; the actions run before
 * and after it; without an action of its own, `span` (when set) is entered
 * or exited instead. */
struct php_vorn_laravel_hook {
    int (*filter)(zend_execute_data *frame);
    void (*entry_action)(zend_execute_data *frame);
    void (*exit_action)(zend_execute_data *frame);
    const char *span;
};

/* A release line's hooks: method name (exact bytes) → a
 * php_vorn_laravel_method of its hooks in registration order. */
struct php_vorn_laravel_hook_set {
    int version;              /* 0 for the common set */
    const char *version_text; /* "LaravelVersion" */
    HashTable methods;        /* process heap */
};

struct php_vorn_laravel_method {
    php_vorn_laravel_hook *hooks; /* process heap */
    size_t count;
};

/* Appends a hook to `set` under `method`. */
void php_vorn_laravel_add_hook(php_vorn_laravel_hook_set *set, const char *method, const php_vorn_laravel_hook &hook);
/* The hook sets of the release lines: registered by the hook code. */
void php_vorn_laravel_register_release(php_vorn_laravel_hook_set *set);
/* Forgets what the previous request's hooks learnt. */
void php_vorn_laravel_hooks_request_start(void);
/* The set registered for a release line, or null. */
php_vorn_laravel_hook_set *php_vorn_laravel_find_set(int version);
/* Version selection, on the application's registerBaseBindings(). */
int php_vorn_laravel_filter_application(zend_execute_data *frame);
/* 55 for "5.5.*", 57, 58, 6 for "6.*", 8 for "8.*", else 0. */
int php_vorn_laravel_version_from_str(const char *text);

/* ---- Rewritten functions ---- */

/* Makes the compiler rewrite the functions named in `names` (kept: the
 * registry's) and declares the functions they call. False when they could
 * not be declared: nothing is rewritten then. */
bool php_vorn_laravel_rewrite_start(const HashTable *names);
void php_vorn_laravel_rewrite_end(void);
/* A rewritten function's call starts or ends; `frame` is its frame, the
 * current one. */
void php_vorn_laravel_call_begin(zend_execute_data *frame);
void php_vorn_laravel_call_end(zend_execute_data *frame);

/* ---- Frames ---- */

/* The called function's name, or null. */
zend_string *vorn_laravel_get_method(zend_execute_data *frame);
/* The called object's class name, else the function's scope class name. */
zend_string *vorn_laravel_get_class(zend_execute_data *frame);
bool vorn_laravel_string_ends_with(zend_string *text, const char *suffix);
bool vorn_laravel_is_class_of(zend_execute_data *frame, const char *suffix);
bool vorn_laravel_class_contains(zend_execute_data *frame, const char *part);
/* The compiled variable `name` of the called function, else the one at
 * `index` when there are that many; dereferenced; or null. */
zval *vorn_laravel_find_var(zend_execute_data *frame, const char *name, int index);
/* The value under a string key, indirections and references followed. */
zval *vorn_laravel_find(zval *array, const char *key);
/* Calls `method` of `object` (visibility ignored) with up to two arguments,
 * in the sandbox: nothing it throws reaches the script. True when it
 * returned without throwing; `result` is then set (release it). A missing
 * method is a failure. */
bool vorn_laravel_call_method(zval *object, const char *method, zval *result, int argc, zval *arg0 = nullptr,
                              zval *arg1 = nullptr);
/* For an object or a class name: a subclass of `class_name` (the class
 * itself excluded, as is_subclass_of does), without autoloading. */
bool vorn_laravel_is_subclass_of(zval *value, const char *class_name);
/* The class of an object, or the class named, implements `interface`. */
bool vorn_laravel_class_implements(zval *value, const char *interface_name);
/* The called object, or null. */
zval *vorn_laravel_this(zend_execute_data *frame);

/* Whether a span of that layer is open. */
bool vorn_laravel_span_open(const char *layer);

/* Writes the request's transaction name (at most 255 bytes). */
void vorn_laravel_set_transaction_name(const char *name, size_t length);

#endif /* PHP_CORVATIDE_LARAVEL_PRIVATE_H */
