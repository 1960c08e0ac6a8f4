// The Laravel hook registry, the dispatch of the hooked calls to it,
// detection, and the stack of open Laravel spans.
//
// The registry is built at module start-up, before any request, and only
// read afterwards. Everything else is request-thread state: the request's
// fields under the Laravel banner of php_corvatide.h, and the stack of
// hooked calls in progress below (their exit actions run when they return).
#include <cstdio>
#include <cstring>

#include "laravel/laravel_private.h"

namespace {

bool registry_built = false;
bool rewriting = false;

// Every version's set, keyed by version number; 0 is the common set.
HashTable hook_sets;
// The names any set hooks: only functions of these names are rewritten.
HashTable hooked_names;

// A hooked call in progress whose hook accepted it.
struct accepted_call {
    zend_execute_data *frame;
    const zend_function *function;
    const php_vorn_laravel_hook *hook;
    // Begun by a shutdown function after a fatal error: it runs and returns
    // as usual, unlike the calls the fatal error cut short.
    bool after_fatal;
};

// Deeper nesting of hooked calls than this is not traced (the calls run as
// usual); middleware pipelines nest two frames per middleware.
constexpr int kMaxAccepted = 512;
accepted_call accepted[kMaxAccepted];
int accepted_depth = 0;

}  // namespace

// An open span; request heap.
struct php_vorn_laravel_span {
    const char *name;  // a layer name of the hooks: static text
    php_vorn_laravel_span *next;
};

namespace {

void free_method(zval *value) {
    auto *method = static_cast<php_vorn_laravel_method *>(Z_PTR_P(value));
    pefree(method->hooks, 1);
    pefree(method, 1);
}

void free_set(zval *value) {
    auto *set = static_cast<php_vorn_laravel_hook_set *>(Z_PTR_P(value));
    zend_hash_destroy(&set->methods);
    pefree(set, 1);
}

php_vorn_laravel_hook_set *new_set(int version, const char *version_text) {
    auto *set = static_cast<php_vorn_laravel_hook_set *>(pemalloc(sizeof(php_vorn_laravel_hook_set), 1));
    set->version = version;
    set->version_text = version_text;
    zend_hash_init(&set->methods, 16, nullptr, free_method, 1);
    zend_hash_index_update_ptr(&hook_sets, static_cast<zend_ulong>(version), set);
    return set;
}

// ---- Common set ----

void exit_autoload(zend_execute_data *) {
    vorn_laravel_trace_event("laravel_autoload", "exit", nullptr, 0);
    vorn_laravel_trace_event("laravel_bootstrap", "entry", nullptr, VORN_G(laravel_backtrace));
}

int filter_autoload(zend_execute_data *frame) {
    zend_string *name = vorn_laravel_get_class(frame);
    return name && std::strncmp(ZSTR_VAL(name), "ComposerAutoloaderInit", 22) == 0;
}

// ---- Detection ----

// One attempt: the constant a Laravel front script defines first.
void detect(void) {
    int attempt = VORN_G(laravel_checks)++;
    if (attempt >= 8) {
        VORN_G(laravel_state) = 0;
        return;
    }
    if (!zend_hash_str_exists(EG(zend_constants), "LARAVEL_START", sizeof("LARAVEL_START") - 1)) return;
    VORN_G(laravel_spans) = nullptr;
    VORN_G(laravel_hooks) = php_vorn_laravel_find_set(0);
    VORN_G(laravel_state) = VORN_G(laravel_hooks) ? 1 : 0;
}

// ---- Dispatch ----

void begin_hooks(zend_execute_data *frame) {
    if (VORN_G(laravel_state) != 1 || !VORN_G(laravel_hooks)) return;
    auto *method = static_cast<php_vorn_laravel_method *>(
        zend_hash_find_ptr(&VORN_G(laravel_hooks)->methods, frame->func->common.function_name));
    if (!method || accepted_depth >= kMaxAccepted) return;
    for (size_t at = 0; at < method->count; at++) {
        const php_vorn_laravel_hook *hook = &method->hooks[at];
        if (!hook->filter || !hook->filter(frame)) continue;
        accepted[accepted_depth++] = {frame, frame->func, hook, CG(unclean_shutdown) != 0};
        if (hook->entry_action) {
            hook->entry_action(frame);
        } else if (hook->span) {
            vorn_laravel_trace_event(hook->span, "entry", nullptr, VORN_G(laravel_backtrace));
        }
        return;
    }
}

void send_exit(const char *name) {
    php_vorn_trace_event(name, "exit", nullptr, 0);
}

}  // namespace

void php_vorn_laravel_call_begin(zend_execute_data *frame) {
    // Detection needs a few calls of the request, not every one.
    if (VORN_G(laravel_state) == -1 && VORN_G(laravel_enabled)) detect();
    if (VORN_G(laravel_state) != 1) return;
    // After a fatal error the calls it cut short never end: only the calls
    // of shutdown functions are left to nest.
    if (UNEXPECTED(CG(unclean_shutdown)) && accepted_depth > 0 && !accepted[accepted_depth - 1].after_fatal) {
        accepted_depth = 0;
    }
    begin_hooks(frame);
}

void php_vorn_laravel_call_end(zend_execute_data *frame) {
    // Calls end in the reverse order they started: an accepted call above
    // this one that is still listed has ended unseen (exit() skips the
    // rewritten functions' ends), and is dropped.
    int at = accepted_depth;
    while (at > 0 && (accepted[at - 1].frame != frame || accepted[at - 1].function != frame->func)) at--;
    if (at == 0) return;
    accepted_depth = at - 1;
    const accepted_call &call = accepted[accepted_depth];
    const php_vorn_laravel_hook *hook = call.hook;
    if (CG(unclean_shutdown) && !call.after_fatal) return;
    if (hook->exit_action) {
        hook->exit_action(frame);
    } else if (hook->span) {
        vorn_laravel_trace_event(hook->span, "exit", nullptr, 0);
    }
}

void php_vorn_laravel_add_hook(php_vorn_laravel_hook_set *set, const char *name, const php_vorn_laravel_hook &hook) {
    size_t length = std::strlen(name);
    auto *method = static_cast<php_vorn_laravel_method *>(zend_hash_str_find_ptr(&set->methods, name, length));
    if (!method) {
        method = static_cast<php_vorn_laravel_method *>(pecalloc(1, sizeof(php_vorn_laravel_method), 1));
        zend_hash_str_add_ptr(&set->methods, name, length, method);
    }
    method->hooks = static_cast<php_vorn_laravel_hook *>(
        perealloc(method->hooks, (method->count + 1) * sizeof(php_vorn_laravel_hook), 1));
    method->hooks[method->count++] = hook;
    zend_hash_str_add_empty_element(&hooked_names, name, length);
}

php_vorn_laravel_hook_set *php_vorn_laravel_find_set(int version) {
    if (!rewriting) return nullptr;
    return static_cast<php_vorn_laravel_hook_set *>(
        zend_hash_index_find_ptr(&hook_sets, static_cast<zend_ulong>(version)));
}

int php_vorn_laravel_version_from_str(const char *text) {
    static const struct {
        const char *prefix;
        int version;
    } kLines[] = {{"5.5.", 55}, {"5.7.", 57}, {"5.8.", 58}, {"6.", 6}, {"8.", 8}};
    for (const auto &line : kLines) {
        if (std::strncmp(text, line.prefix, std::strlen(line.prefix)) == 0) return line.version;
    }
    return 0;
}

int php_vorn_laravel_filter_application(zend_execute_data *frame) {
    if (!vorn_laravel_is_class_of(frame, "\\Foundation\\Application")) return 0;
    zend_string *class_name = vorn_laravel_get_class(frame);
    zend_class_entry *ce = zend_lookup_class_ex(class_name, nullptr, ZEND_FETCH_CLASS_NO_AUTOLOAD);
    const char *version_text = nullptr;
    if (ce) {
        zend_class_constant *constant =
            static_cast<zend_class_constant *>(zend_hash_str_find_ptr(&ce->constants_table, "VERSION", 7));
        if (constant && Z_TYPE(constant->value) == IS_STRING) {
            version_text = Z_STRVAL(constant->value);
            int version = php_vorn_laravel_version_from_str(version_text);
            php_vorn_laravel_hook_set *set = version > 0 ? php_vorn_laravel_find_set(version) : nullptr;
            if (set) {
                VORN_G(laravel_hooks) = set;
                return 0;
            }
        }
    }
    VORN_G(laravel_state) = 0;
    char message[128];
    snprintf(message, sizeof(message), "Laravel %s is not supported.", version_text ? version_text : "(unknown)");
    const vorn_kv_t pairs[] = {{VORN_KV_STRING, "ErrorClass", "CvUnsupportedLaravel", 0},
                               {VORN_KV_STRING, "ErrorMsg", message, 0},
                               {VORN_KV_END, nullptr, nullptr, 0}};
    vorn_laravel_trace_event("laravel", "error", pairs, 0);
    vorn_laravel_close_all_spans(0);
    return 0;
}

void vorn_laravel_trace_event(const char *layer, const char *label, const vorn_kv_t *pairs, int backtrace) {
    int flags = backtrace ? VORN_EVENT_BACKTRACE : 0;
    if (std::strcmp(label, "entry") == 0) {
        php_vorn_trace_event(layer, "entry", pairs, flags);
        auto *node = static_cast<php_vorn_laravel_span *>(emalloc(sizeof(php_vorn_laravel_span)));
        node->name = layer;
        node->next = VORN_G(laravel_spans);
        VORN_G(laravel_spans) = node;
        return;
    }
    if (std::strcmp(label, "exit") != 0) {
        php_vorn_trace_event(layer, label, pairs, flags);
        return;
    }
    while (php_vorn_laravel_span *node = VORN_G(laravel_spans)) {
        VORN_G(laravel_spans) = node->next;
        bool match = std::strcmp(node->name, layer) == 0;
        if (match) {
            php_vorn_trace_event(node->name, "exit", pairs, flags);
        } else {
            send_exit(node->name);
        }
        efree(node);
        if (match) return;
    }
}

bool vorn_laravel_span_open(const char *layer) {
    for (php_vorn_laravel_span *node = VORN_G(laravel_spans); node; node = node->next) {
        if (std::strcmp(node->name, layer) == 0) return true;
    }
    return false;
}

void vorn_laravel_close_all_spans(int report) {
    while (php_vorn_laravel_span *node = VORN_G(laravel_spans)) {
        VORN_G(laravel_spans) = node->next;
        if (report) {
            char message[160];
            snprintf(message, sizeof(message), "Unclosed span '%s'", node->name);
            const vorn_kv_t pairs[] = {{VORN_KV_STRING, "ErrorClass", "CvDebugLaravel", 0},
                                       {VORN_KV_STRING, "ErrorMsg", message, 0},
                                       {VORN_KV_END, nullptr, nullptr, 0}};
            vorn_laravel_trace_event("laravel", "error", pairs, 0);
        }
        send_exit(node->name);
        efree(node);
    }
}

php_vorn_start_result php_vorn_laravel_module_start(void) {
    // Only a process that wants Laravel tracing rewrites functions at all:
    // what opcache caches must not depend on a request's settings.
    if (!VORN_INI_LONG("corvatide.enable_laravel_tracing")) return VORN_START_NEXT;
    zend_hash_init(&hook_sets, 8, nullptr, free_set, 1);
    zend_hash_init(&hooked_names, 64, nullptr, nullptr, 1);
    registry_built = true;
    php_vorn_laravel_hook_set *common = new_set(0, "");
    php_vorn_laravel_add_hook(common, "getLoader", {filter_autoload, nullptr, exit_autoload, "laravel_autoload"});
    php_vorn_laravel_add_hook(common, "registerBaseBindings",
                              {php_vorn_laravel_filter_application, nullptr, nullptr, nullptr});
    php_vorn_laravel_register_release(new_set(55, "5.5"));
    php_vorn_laravel_register_release(new_set(57, "5.7"));
    php_vorn_laravel_register_release(new_set(58, "5.8"));
    php_vorn_laravel_register_release(new_set(6, "6"));
    php_vorn_laravel_register_release(new_set(8, "8"));
    rewriting = php_vorn_laravel_rewrite_start(&hooked_names);
    return VORN_START_NEXT;
}

void php_vorn_laravel_module_end(void) {
    if (!registry_built) return;
    php_vorn_laravel_rewrite_end();
    rewriting = false;
    registry_built = false;
    zend_hash_destroy(&hooked_names);
    zend_hash_destroy(&hook_sets);
}

zend_result php_vorn_laravel_request_start(bool) {
    accepted_depth = 0;
    php_vorn_laravel_hooks_request_start();
    VORN_G(laravel_spans) = nullptr;
    VORN_G(laravel_hooks) = nullptr;
    VORN_G(laravel_checks) = 0;
    VORN_G(laravel_enabled) = rewriting && VORN_INI_LONG("corvatide.enable_laravel_tracing");
    VORN_G(laravel_state) = VORN_G(laravel_enabled) ? -1 : 0;
    VORN_G(laravel_backtrace) = static_cast<unsigned char>(VORN_INI_LONG("corvatide.laravel_enable_backtrace") != 0);
    return SUCCESS;
}

void php_vorn_laravel_request_end(void) {
    // Calls still listed at the end without a fatal error were ended by
    // exit(), which skips the rewritten functions' ends: their spans close
    // now, as the script ended them.
    bool exited = accepted_depth > 0 && !CG(unclean_shutdown);
    if (VORN_G(laravel_state) == 1) vorn_laravel_close_all_spans(exited ? 0 : 1);
    // A request whose state changed with spans still open frees them here.
    while (php_vorn_laravel_span *node = VORN_G(laravel_spans)) {
        VORN_G(laravel_spans) = node->next;
        efree(node);
    }
    accepted_depth = 0;
    VORN_G(laravel_enabled) = 0;
    VORN_G(laravel_state) = 0;
    VORN_G(laravel_hooks) = nullptr;
}
