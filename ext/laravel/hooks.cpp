// The hooks of a Laravel release line: the filters that pick the calls of
// the framework's phases and the actions that turn them into spans and
// events. Request thread only.
//
// An action that needs a value it cannot find, or whose call into the
// application fails, leaves the pair out; nothing an action does reaches
// the script (frame.cpp runs the application's methods in the sandbox).
// No C++ object with a destructor lives across those calls: pairs are
// plain arrays, texts are zvals released by hand.
#include <cstdio>
#include <cstring>

#include "laravel/laravel_private.h"
#include "request/request.h"
#include "vorn/timing.h"
#include "wrap/database.h"
#include "zend_smart_str.h"

namespace {

// ---- Pairs ----

// The pairs of one event, missing values left out. Plain data: it may live
// across a sandboxed call.
struct event_pairs {
    vorn_kv_t kv[8];
    int count;
    int number;  // the one integer pair's value

    void text(const char *key, const char *value) {
        if (value && count < 7) kv[count++] = {VORN_KV_STRING, key, value, 0};
    }
    void text(const char *key, zval *value) {
        if (value && Z_TYPE_P(value) == IS_STRING) text(key, Z_STRVAL_P(value));
    }
    void integer(const char *key, int value) {
        number = value;
        if (count < 7) kv[count++] = {VORN_KV_INT, key, &number, 4};
    }
    const vorn_kv_t *done() {
        kv[count] = {VORN_KV_END, nullptr, nullptr, 0};
        return kv;
    }
};

event_pairs no_pairs() {
    return event_pairs{{}, 0, 0};
}

const char *class_name_of(zval *value) {
    if (!value) return nullptr;
    if (Z_TYPE_P(value) == IS_OBJECT) return ZSTR_VAL(Z_OBJCE_P(value)->name);
    return nullptr;
}

int backtrace() {
    return VORN_G(laravel_backtrace);
}

// An untraced request sends no event: the hooks then keep their spans on
// the stack without the pairs, and call none of the application's methods
// that only feed pairs.
bool traced() {
    return VORN_G(tracing) != 0;
}

// A property of an object as its class declares it (any visibility), else
// a dynamic one; never through __get.
zval *read_property(zval *object, const char *name) {
    if (!object || Z_TYPE_P(object) != IS_OBJECT) return nullptr;
    zend_object *obj = Z_OBJ_P(object);
    size_t length = std::strlen(name);
    auto *info = static_cast<zend_property_info *>(zend_hash_str_find_ptr(&obj->ce->properties_info, name, length));
    zval *value = nullptr;
    if (info && !(info->flags & ZEND_ACC_STATIC)) {
        value = OBJ_PROP(obj, info->offset);
    } else if (obj->properties) {
        value = zend_hash_str_find(obj->properties, name, length);
        if (value && Z_TYPE_P(value) == IS_INDIRECT) value = Z_INDIRECT_P(value);
    }
    if (!value) return nullptr;
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_UNDEF ? nullptr : value;
}

// The class of an object is, or extends, a class named exactly so; no
// class is looked up.
bool object_extends(zval *object, const char *class_name) {
    if (!object || Z_TYPE_P(object) != IS_OBJECT) return false;
    size_t length = std::strlen(class_name);
    for (zend_class_entry *ce = Z_OBJCE_P(object)->parent; ce; ce = ce->parent) {
        if (zend_string_equals_cstr(ce->name, class_name, length)) return true;
    }
    return false;
}

bool object_implements(zval *object, const char *interface_name) {
    if (!object || Z_TYPE_P(object) != IS_OBJECT) return false;
    zend_class_entry *ce = Z_OBJCE_P(object);
    if (!(ce->ce_flags & ZEND_ACC_LINKED) || !ce->interfaces) return false;
    size_t length = std::strlen(interface_name);
    for (uint32_t at = 0; at < ce->num_interfaces; at++) {
        if (zend_string_equals_cstr(ce->interfaces[at]->name, interface_name, length)) return true;
    }
    return false;
}

// ---- Kernel, response, exceptions ----

int filter_kernel(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Http\\Kernel") || vorn_laravel_is_class_of(frame, "\\Console\\Kernel");
}

// The autoload hook opens the bootstrap span when the front script loads
// the classes through Composer's loader; an application loaded another way
// (a distribution's own autoloader) opens it when its kernel's first
// bootstrap starts.
void entry_bootstrap(zend_execute_data *) {
    if (!VORN_G(laravel_spans)) vorn_laravel_trace_event("laravel_bootstrap", "entry", nullptr, backtrace());
}

void exit_bootstrap(zend_execute_data *frame) {
    // A command calling another command bootstraps again within the
    // request's handle span: that span stays open.
    if (!vorn_laravel_span_open("laravel_bootstrap")) return;
    const char *type = "Unknown";
    if (vorn_laravel_is_class_of(frame, "\\Http\\Kernel")) type = "Http";
    if (vorn_laravel_is_class_of(frame, "\\Console\\Kernel")) type = "Console";
    event_pairs pairs = no_pairs();
    pairs.text("LaravelVersion", VORN_G(laravel_hooks) ? VORN_G(laravel_hooks)->version_text : nullptr);
    pairs.text("LaravelRequestType", type);
    vorn_laravel_trace_event("laravel_bootstrap", "exit", pairs.done(), 0);
    vorn_laravel_trace_event("laravel_handle", "entry", nullptr, backtrace());
}

// "artisan", "-" and the command: named when the console kernel's handle
// starts as well as when it ends, so that a command that runs for a long
// time (a queue worker) is named in the traces it ends early.
void name_console_command(zend_execute_data *frame) {
    if (vorn_laravel_is_class_of(frame, "\\Console\\Kernel")) {
        zval command;
        char name[256];
        int length = snprintf(name, sizeof(name), "artisan");
        if (vorn_laravel_call_method(vorn_laravel_find_var(frame, "input", 0), "getFirstArgument", &command, 0)) {
            if (Z_TYPE(command) == IS_STRING) {
                length = snprintf(name, sizeof(name), "artisan-%s", Z_STRVAL(command));
            }
            zval_ptr_dtor(&command);
        }
        if (length >= static_cast<int>(sizeof(name))) length = sizeof(name) - 1;
        vorn_laravel_set_transaction_name(name, static_cast<size_t>(length));
    }
}

void exit_handle(zend_execute_data *frame) {
    name_console_command(frame);
    vorn_laravel_trace_event("laravel_handle", "exit", nullptr, 0);
}

int filter_response(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Http\\Response");
}

// Laravel 8 answers JSON and redirects with responses of their own classes,
// sent the same way.
int filter_response_8(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Http\\Response") ||
           vorn_laravel_is_class_of(frame, "\\Http\\JsonResponse") ||
           vorn_laravel_is_class_of(frame, "\\Http\\RedirectResponse");
}

int filter_exception_handler(zend_execute_data *frame) {
    zend_class_entry *scope = frame->func->common.scope;
    if (!scope) return 0;
    return zend_string_equals_literal(scope->name, "Illuminate\\Foundation\\Exceptions\\Handler") ||
           zend_string_equals_literal(scope->name, "GrahamCampbell\\Exceptions\\ExceptionHandler");
}

void entry_exception_report(zend_execute_data *frame) {
    if (!traced()) return;
    zval *exception = vorn_laravel_find_var(frame, "e", 0);
    if (!exception || Z_TYPE_P(exception) != IS_OBJECT) return;
    zval message, file, line, trace;
    bool has_message = vorn_laravel_call_method(exception, "getMessage", &message, 0);
    bool has_file = vorn_laravel_call_method(exception, "getFile", &file, 0);
    bool has_line = vorn_laravel_call_method(exception, "getLine", &line, 0);
    bool has_trace = vorn_laravel_call_method(exception, "getTrace", &trace, 0);
    // Converting a value cannot run the script's code: only texts and
    // numbers are taken as they are.
    const char *message_text = has_message && Z_TYPE(message) == IS_STRING ? Z_STRVAL(message) : "";
    const char *file_text = has_file && Z_TYPE(file) == IS_STRING ? Z_STRVAL(file) : "";
    zend_long line_number = has_line && Z_TYPE(line) == IS_LONG ? Z_LVAL(line) : 0;
    const char *class_name = ZSTR_VAL(Z_OBJCE_P(exception)->name);
    char text[1024];
    if (*message_text) {
        snprintf(text, sizeof(text), "exception '%s' with message '%s' in %s:%ld", class_name, message_text, file_text,
                 static_cast<long>(line_number));
    } else {
        snprintf(text, sizeof(text), "exception '%s' in %s:%ld", class_name, file_text, static_cast<long>(line_number));
    }
    event_pairs pairs = no_pairs();
    pairs.text("ErrorClass", class_name);
    pairs.text("ErrorMsg", text);
    HashTable *frames = nullptr;
    if (has_trace && Z_TYPE(trace) == IS_ARRAY) frames = Z_ARRVAL(trace);
    if (has_trace && Z_TYPE(trace) == IS_OBJECT) frames = Z_OBJPROP(trace);
    if (frames) pairs.kv[pairs.count++] = {VORN_KV_BACKTRACE, nullptr, frames, 0};
    vorn_laravel_trace_event("laravel", "error", pairs.done(), 0);
    if (has_message) zval_ptr_dtor(&message);
    if (has_file) zval_ptr_dtor(&file);
    if (has_line) zval_ptr_dtor(&line);
    if (has_trace) zval_ptr_dtor(&trace);
}

// ---- Providers, controllers, views ----

constexpr const char kServiceProvider[] = "Illuminate\\Support\\ServiceProvider";

int filter_provider_register(zend_execute_data *frame) {
    zval *provider = vorn_laravel_find_var(frame, "provider", -1);
    if (provider && Z_TYPE_P(provider) == IS_STRING) return vorn_laravel_is_subclass_of(provider, kServiceProvider);
    // By position only an object counts: a text in the first variable of
    // any other register() (a provider's own, say) is not a class name to
    // load.
    if (!provider) provider = vorn_laravel_find_var(frame, "provider", 0);
    return provider && Z_TYPE_P(provider) == IS_OBJECT && object_extends(provider, kServiceProvider);
}

void entry_provider_register(zend_execute_data *frame) {
    zval *provider = vorn_laravel_find_var(frame, "provider", 0);
    event_pairs pairs = no_pairs();
    if (provider && Z_TYPE_P(provider) == IS_STRING) {
        pairs.text("ServiceProvider", provider);
    } else {
        pairs.text("ServiceProvider", class_name_of(provider));
    }
    vorn_laravel_trace_event("laravel_service_provider_register", "entry", pairs.done(), backtrace());
}

int filter_provider_boot(zend_execute_data *frame) {
    return object_extends(vorn_laravel_this(frame), kServiceProvider);
}

void entry_provider_boot(zend_execute_data *frame) {
    event_pairs pairs = no_pairs();
    pairs.text("ServiceProvider", class_name_of(vorn_laravel_this(frame)));
    vorn_laravel_trace_event("laravel_service_provider_boot", "entry", pairs.done(), backtrace());
}

int filter_controller(zend_execute_data *frame) {
    return object_extends(vorn_laravel_this(frame), "Illuminate\\Routing\\Controller");
}

// Set when the route's own name named the transaction: the controller
// action does not rename it. Request thread.
bool named_by_route = false;

void name_after_action(const char *class_name, const char *method) {
    char name[256];
    int length = method ? snprintf(name, sizeof(name), "%s.%s", class_name, method)
                        : snprintf(name, sizeof(name), "%s", class_name);
    if (length < 0) return;
    if (length >= static_cast<int>(sizeof(name))) length = sizeof(name) - 1;
    vorn_laravel_set_transaction_name(name, static_cast<size_t>(length));
}

void entry_controller(zend_execute_data *frame) {
    const char *class_name = class_name_of(vorn_laravel_this(frame));
    zval *method = vorn_laravel_find_var(frame, "method", 0);
    const char *method_name = method && Z_TYPE_P(method) == IS_STRING ? Z_STRVAL_P(method) : nullptr;
    if (class_name && !named_by_route) name_after_action(class_name, method_name);
    event_pairs pairs = no_pairs();
    pairs.text("Controller", class_name);
    pairs.text("Action", method_name);
    vorn_laravel_trace_event("laravel_controller_execute", "entry", pairs.done(), backtrace());
}

int filter_view(zend_execute_data *frame) {
    if (frame->func->common.scope || !ZEND_USER_CODE(frame->func->type)) return 0;
    zend_string *file = frame->func->op_array.filename;
    return file && std::strstr(ZSTR_VAL(file), "Foundation/helpers.php") != nullptr;
}

void entry_view(zend_execute_data *frame) {
    event_pairs pairs = no_pairs();
    pairs.text("View", vorn_laravel_find_var(frame, "view", 0));
    vorn_laravel_trace_event("laravel_view_render", "entry", pairs.done(), backtrace());
}

// The route's name, else its controller action, else its URI pattern names
// the transaction; a controller's callAction may name it later when the
// route has no name.
int filter_route(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Routing\\Route");
}

void entry_route(zend_execute_data *frame) {
    zval *route = vorn_laravel_this(frame);
    zval *action = read_property(route, "action");
    zval *name = vorn_laravel_find(action, "as");
    zval *uses = vorn_laravel_find(action, "uses");
    named_by_route = false;
    if (name && Z_TYPE_P(name) == IS_STRING && Z_STRLEN_P(name) > 0) {
        vorn_laravel_set_transaction_name(Z_STRVAL_P(name), Z_STRLEN_P(name));
        named_by_route = true;
    } else if (uses && Z_TYPE_P(uses) == IS_STRING && std::strchr(Z_STRVAL_P(uses), '@')) {
        const char *at = std::strchr(Z_STRVAL_P(uses), '@');
        char class_name[256];
        snprintf(class_name, sizeof(class_name), "%.*s", static_cast<int>(at - Z_STRVAL_P(uses)), Z_STRVAL_P(uses));
        name_after_action(class_name, at + 1);
    } else {
        zval *uri = read_property(route, "uri");
        if (uri && Z_TYPE_P(uri) == IS_STRING) vorn_laravel_set_transaction_name(Z_STRVAL_P(uri), Z_STRLEN_P(uri));
    }
}

// ---- Middleware ----

int filter_middleware(zend_execute_data *frame) {
    return vorn_laravel_class_contains(frame, "Middleware");
}

void entry_middleware_before(zend_execute_data *frame) {
    event_pairs pairs = no_pairs();
    zend_string *name = vorn_laravel_get_class(frame);
    pairs.text("Middleware", name ? ZSTR_VAL(name) : nullptr);
    vorn_laravel_trace_event("laravel_middleware_before", "entry", pairs.done(), backtrace());
}

void exit_middleware_after_end(zend_execute_data *) {
    vorn_laravel_trace_event("laravel_middleware_after", "exit", nullptr, 0);
}

bool called_from_middleware_handle(zend_execute_data *frame) {
    zend_execute_data *caller = frame->prev_execute_data;
    zend_string *method = vorn_laravel_get_method(caller);
    return method && zend_string_equals_literal(method, "handle") && vorn_laravel_class_contains(caller, "Middleware");
}

int filter_pipeline_closure(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Routing\\Pipeline") && called_from_middleware_handle(frame);
}

int filter_pipeline_closure_6(zend_execute_data *frame) {
    return (vorn_laravel_is_class_of(frame, "\\Routing\\Pipeline") ||
            vorn_laravel_is_class_of(frame, "\\Pipeline\\Pipeline")) &&
           called_from_middleware_handle(frame);
}

void entry_middleware_before_end(zend_execute_data *) {
    vorn_laravel_trace_event("laravel_middleware_before", "exit", nullptr, 0);
}

void exit_middleware_after(zend_execute_data *frame) {
    event_pairs pairs = no_pairs();
    zend_string *name = vorn_laravel_get_class(frame->prev_execute_data);
    pairs.text("Middleware", name ? ZSTR_VAL(name) : nullptr);
    vorn_laravel_trace_event("laravel_middleware_after", "entry", pairs.done(), backtrace());
}

void entry_middleware_terminate(zend_execute_data *frame) {
    event_pairs pairs = no_pairs();
    zend_string *name = vorn_laravel_get_class(frame);
    pairs.text("Middleware", name ? ZSTR_VAL(name) : nullptr);
    vorn_laravel_trace_event("laravel_middleware_terminate", "entry", pairs.done(), backtrace());
}

// ---- Events ----

int filter_queued_listener(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Events\\CallQueuedListener");
}

void entry_queued_listener(zend_execute_data *frame) {
    if (!traced()) {
        vorn_laravel_trace_event("laravel_event_listener", "entry", nullptr, 0);
        return;
    }
    zval *listener = vorn_laravel_this(frame);
    zval *data = read_property(listener, "data");
    // The joined class names live in a request-heap text until the event
    // is sent.
    smart_str events = {};
    if (data && Z_TYPE_P(data) == IS_ARRAY) {
        zval *element;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(data), element) {
            ZVAL_DEREF(element);
            if (Z_TYPE_P(element) != IS_OBJECT) continue;
            if (events.s) smart_str_appendc(&events, ',');
            smart_str_append(&events, Z_OBJCE_P(element)->name);
        }
        ZEND_HASH_FOREACH_END();
    }
    smart_str_0(&events);
    event_pairs pairs = no_pairs();
    pairs.text("Listener", read_property(listener, "class"));
    pairs.text("Handle", read_property(listener, "method"));
    pairs.text("Events", events.s ? ZSTR_VAL(events.s) : nullptr);
    pairs.integer("Queued", 1);
    vorn_laravel_trace_event("laravel_event_listener", "entry", pairs.done(), backtrace());
    smart_str_free(&events);
}

// The listener closure's class and method, when the dispatcher would run
// it now rather than queue it. Returns false otherwise; on true, `callable`
// holds the parsed array (release it).
bool synchronous_listener(zval *dispatcher, zend_execute_data *closure, zval *callable, zval **class_name,
                          zval **method) {
    // Both ends of the span skip it alike when the request is untraced.
    if (!traced()) return false;
    zval *listener = vorn_laravel_find_var(closure, "listener", 2);
    if (!listener || Z_TYPE_P(listener) != IS_STRING) return false;
    if (!vorn_laravel_call_method(dispatcher, "parseClassCallable", callable, 1, listener)) return false;
    zval *first = nullptr, *second = nullptr;
    if (Z_TYPE_P(callable) == IS_ARRAY) {
        first = zend_hash_index_find(Z_ARRVAL_P(callable), 0);
        second = zend_hash_index_find(Z_ARRVAL_P(callable), 1);
    }
    if (!first || Z_TYPE_P(first) != IS_STRING || !second || Z_TYPE_P(second) != IS_STRING) {
        zval_ptr_dtor(callable);
        return false;
    }
    zval queued;
    if (!vorn_laravel_call_method(dispatcher, "handlerShouldBeQueued", &queued, 1, first)) {
        zval_ptr_dtor(callable);
        return false;
    }
    bool run_now = Z_TYPE(queued) == IS_FALSE;
    zval_ptr_dtor(&queued);
    if (!run_now) {
        zval_ptr_dtor(callable);
        return false;
    }
    *class_name = first;
    *method = second;
    return true;
}

int filter_create_class_callable(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Events\\Dispatcher") &&
           vorn_laravel_string_ends_with(vorn_laravel_get_method(frame->prev_execute_data), "\\Events\\{closure}");
}

void exit_sync_listener_start(zend_execute_data *frame) {
    zend_execute_data *closure = frame->prev_execute_data;
    zval callable;
    zval *class_name, *method;
    if (!synchronous_listener(vorn_laravel_this(frame), closure, &callable, &class_name, &method)) return;
    event_pairs pairs = no_pairs();
    pairs.text("Listener", class_name);
    pairs.text("Handle", method);
    pairs.text("Events", vorn_laravel_find_var(closure, "event", -1));
    pairs.integer("Queued", 0);
    vorn_laravel_trace_event("laravel_event_listener", "entry", pairs.done(), backtrace());
    zval_ptr_dtor(&callable);
}

int filter_listener_closure(zend_execute_data *frame) {
    zend_string *caller = vorn_laravel_get_method(frame->prev_execute_data);
    return vorn_laravel_is_class_of(frame, "\\Events\\Dispatcher") && caller &&
           zend_string_equals_literal(caller, "dispatch");
}

void exit_sync_listener_end(zend_execute_data *frame) {
    zval callable;
    zval *class_name, *method;
    if (!synchronous_listener(vorn_laravel_this(frame), frame, &callable, &class_name, &method)) return;
    zval_ptr_dtor(&callable);
    vorn_laravel_trace_event("laravel_event_listener", "exit", nullptr, 0);
}

// ---- SQL ----

int filter_sql(zend_execute_data *frame) {
    return object_extends(vorn_laravel_this(frame), "Illuminate\\Database\\Connection");
}

void entry_sql(zend_execute_data *frame) {
    if (!traced()) {
        vorn_laravel_trace_event("laravel_sql", "entry", nullptr, 0);
        return;
    }
    zval *connection = vorn_laravel_this(frame);
    zval config, database;
    bool has_config = vorn_laravel_call_method(connection, "getConfig", &config, 0);
    bool has_database = vorn_laravel_call_method(connection, "getDatabaseName", &database, 0);
    zval *driver = has_config ? vorn_laravel_find(&config, "driver") : nullptr;
    zval *query = vorn_laravel_find_var(frame, "query", 0);
    // Sanitized as the database spans sanitize, in the connection's
    // dialect; a NUL-terminated copy either way.
    char *query_text = nullptr;
    if (query && Z_TYPE_P(query) == IS_STRING) {
        php_vorn_query_text prepared =
            php_vorn_query_text_prepare(Z_STRVAL_P(query), Z_STRLEN_P(query),
                                        driver && Z_TYPE_P(driver) == IS_STRING ? Z_STRVAL_P(driver) : nullptr);
        query_text = estrndup(prepared.text, prepared.length);
        php_vorn_query_text_release(&prepared);
    }
    event_pairs pairs = no_pairs();
    pairs.text("Spec", "query");
    pairs.text("Flavor", has_config ? vorn_laravel_find(&config, "name") : nullptr);
    pairs.text("Query", query_text);
    pairs.text("Database", has_database ? &database : nullptr);
    pairs.text("RemoteHost", has_config ? vorn_laravel_find(&config, "host") : nullptr);
    vorn_laravel_trace_event("laravel_sql", "entry", pairs.done(), backtrace());
    if (query_text) efree(query_text);
    if (has_config) zval_ptr_dtor(&config);
    if (has_database) zval_ptr_dtor(&database);
}

// ---- Cache ----

int filter_cache_store(zend_execute_data *frame) {
    return object_implements(vorn_laravel_this(frame), "Illuminate\\Contracts\\Cache\\Store");
}

// Calls `methods` one after the other, each on the previous result (the
// last with `argument`); true with the last result in `result`.
bool call_chain(zval *object, const char *const *methods, size_t count, zval *argument, zval *result) {
    zval current;
    ZVAL_COPY(&current, object);
    for (size_t at = 0; at < count; at++) {
        zval next;
        bool last = at + 1 == count;
        bool ok =
            vorn_laravel_call_method(&current, methods[at], &next, last && argument ? 1 : 0, last ? argument : nullptr);
        zval_ptr_dtor(&current);
        if (!ok) return false;
        ZVAL_COPY_VALUE(&current, &next);
    }
    ZVAL_COPY_VALUE(result, &current);
    return true;
}

// The store's host, as a request-heap text (release with efree), or null.
char *cache_host(zval *store, const char **flavor) {
    struct store_kind {
        const char *suffix;
        const char *flavor;
        bool local;
    };
    static const store_kind kStores[] = {
        {"\\FileStore", "file", true},
        {"\\ArrayStore", "array", true},
        {"\\RedisStore", "redis", false},
        {"\\MemcachedStore", "memcached", false},
        {"\\ApcStore", "apc", true},
        {"\\DatabaseStore", "database", false},
        {"\\DynamoDbStore", "dynamodb", false},
    };
    zend_string *class_name = Z_OBJCE_P(store)->name;
    const store_kind *kind = nullptr;
    for (const store_kind &candidate : kStores) {
        if (vorn_laravel_string_ends_with(class_name, candidate.suffix)) {
            kind = &candidate;
            break;
        }
    }
    *flavor = kind ? kind->flavor : "unknown";
    if (!kind) return nullptr;
    if (kind->local) return estrdup("127.0.0.1");
    char *host = nullptr;
    zval result;
    if (std::strcmp(kind->flavor, "redis") == 0) {
        static const char *const kChain[] = {"connection", "client", "getConnection", "getParameters", "__get"};
        zval key;
        ZVAL_STRINGL(&key, "host", 4);
        if (call_chain(store, kChain, 5, &key, &result)) {
            if (Z_TYPE(result) == IS_STRING) host = estrndup(Z_STRVAL(result), Z_STRLEN(result));
            zval_ptr_dtor(&result);
        }
        zval_ptr_dtor(&key);
        // The chain above is predis's; a phpredis client is a \Redis, which
        // knows its own host.
        static const char *const kPhpRedisChain[] = {"connection", "client", "getHost"};
        if (!host && call_chain(store, kPhpRedisChain, 3, nullptr, &result)) {
            if (Z_TYPE(result) == IS_STRING) host = estrndup(Z_STRVAL(result), Z_STRLEN(result));
            zval_ptr_dtor(&result);
        }
    } else if (std::strcmp(kind->flavor, "memcached") == 0) {
        static const char *const kChain[] = {"getMemcached", "getServerList"};
        if (call_chain(store, kChain, 2, nullptr, &result)) {
            if (Z_TYPE(result) == IS_ARRAY) {
                zval *server;
                ZEND_HASH_FOREACH_VAL(Z_ARRVAL(result), server) {
                    zval *name = vorn_laravel_find(server, "host");
                    if (name && Z_TYPE_P(name) == IS_STRING) {
                        host = estrndup(Z_STRVAL_P(name), Z_STRLEN_P(name));
                        break;
                    }
                }
                ZEND_HASH_FOREACH_END();
            }
            zval_ptr_dtor(&result);
        }
    } else if (std::strcmp(kind->flavor, "database") == 0) {
        static const char *const kChain[] = {"getConnection", "getConfig"};
        if (call_chain(store, kChain, 2, nullptr, &result)) {
            zval *name = vorn_laravel_find(&result, "host");
            if (name && Z_TYPE_P(name) == IS_STRING) host = estrndup(Z_STRVAL_P(name), Z_STRLEN_P(name));
            zval_ptr_dtor(&result);
        }
    }
    return host;
}

void entry_cache(zend_execute_data *frame) {
    if (!traced()) {
        vorn_laravel_trace_event("laravel_cache", "entry", nullptr, 0);
        return;
    }
    const char *flavor = nullptr;
    char *host = cache_host(vorn_laravel_this(frame), &flavor);
    event_pairs pairs = no_pairs();
    pairs.text("Spec", "cache");
    pairs.text("KVOp", ZSTR_VAL(frame->func->common.function_name));
    pairs.text("KVKey", vorn_laravel_find_var(frame, "key", -1));
    pairs.text("Flavor", flavor);
    pairs.text("RemoteHost", host);
    vorn_laravel_trace_event("laravel_cache", "entry", pairs.done(), backtrace());
    if (host) efree(host);
}

// ---- Queue worker ----
//
// A worker runs for hours: each job is a trace of its own, named after the
// job, instead of one endless trace of the command. The command's trace
// ends when the first job starts.

int filter_queue_worker(zend_execute_data *frame) {
    return vorn_laravel_is_class_of(frame, "\\Queue\\Worker");
}

void end_current_trace(bool report) {
    vorn_laravel_close_all_spans(report);
    if (VORN_G(trace_started)) {
        php_vorn_record_span(static_cast<long>(VORN_G(span_start)), vorn_span_stop());
        php_vorn_end_trace(nullptr, 0, 0);
        VORN_G(trace_started) = 0;
    }
}

void entry_queue_job(zend_execute_data *frame) {
    zval job_name;
    bool has_name = vorn_laravel_call_method(vorn_laravel_find_var(frame, "job", 1), "resolveName", &job_name, 0);
    end_current_trace(false);
    int sample_rate = 0, sample_source = 0;
    php_vorn_start_trace("PHP", nullptr, &sample_rate, &sample_source, nullptr, 0, 0);
    VORN_G(trace_started) = 1;
    VORN_G(transaction_name)[0] = '\0';
    VORN_G(custom_transaction_name)[0] = '\0';
    VORN_G(span_start) = vorn_span_start();
    char name[256];
    int length = snprintf(name, sizeof(name), "queue-%s",
                          has_name && Z_TYPE(job_name) == IS_STRING ? Z_STRVAL(job_name) : "job");
    if (length >= static_cast<int>(sizeof(name))) length = sizeof(name) - 1;
    vorn_laravel_set_transaction_name(name, static_cast<size_t>(length));
    if (has_name) zval_ptr_dtor(&job_name);
    vorn_laravel_trace_event("laravel_job", "entry", nullptr, backtrace());
}

void exit_queue_job(zend_execute_data *) {
    vorn_laravel_trace_event("laravel_job", "exit", nullptr, 0);
    end_current_trace(true);
}

}  // namespace

void php_vorn_laravel_hooks_request_start(void) {
    named_by_route = false;
}

void php_vorn_laravel_register_release(php_vorn_laravel_hook_set *set) {
    bool pipeline_6 = set->version == 6 || set->version == 8;
    const php_vorn_laravel_hook pipeline = {pipeline_6 ? filter_pipeline_closure_6 : filter_pipeline_closure,
                                            entry_middleware_before_end, exit_middleware_after, nullptr};
    struct row {
        const char *method;
        php_vorn_laravel_hook hook;
    };
    const row rows[] = {
        {"bootstrap", {filter_kernel, entry_bootstrap, exit_bootstrap, nullptr}},
        {"handle", {filter_kernel, name_console_command, exit_handle, nullptr}},
        {"send", {set->version == 8 ? filter_response_8 : filter_response, nullptr, nullptr, "laravel_respond"}},
        {"terminate", {filter_kernel, nullptr, nullptr, "laravel_terminate"}},
        {"report", {filter_exception_handler, entry_exception_report, nullptr, nullptr}},
        {"register", {filter_provider_register, entry_provider_register, nullptr, "laravel_service_provider_register"}},
        {"boot", {filter_provider_boot, entry_provider_boot, nullptr, "laravel_service_provider_boot"}},
        {"callAction", {filter_controller, entry_controller, nullptr, "laravel_controller_execute"}},
        {"view", {filter_view, entry_view, nullptr, "laravel_view_render"}},
        {"handle", {filter_middleware, entry_middleware_before, exit_middleware_after_end, nullptr}},
        {"Illuminate\\Routing\\{closure}", pipeline},
        {"terminate", {filter_middleware, entry_middleware_terminate, nullptr, "laravel_middleware_terminate"}},
        {"handle", {filter_queued_listener, entry_queued_listener, nullptr, "laravel_event_listener"}},
        {"createClassCallable", {filter_create_class_callable, nullptr, exit_sync_listener_start, nullptr}},
        {"Illuminate\\Events\\{closure}", {filter_listener_closure, nullptr, exit_sync_listener_end, nullptr}},
        {"runQueryCallback", {filter_sql, entry_sql, nullptr, "laravel_sql"}},
        {"put", {filter_cache_store, entry_cache, nullptr, "laravel_cache"}},
        {"get", {filter_cache_store, entry_cache, nullptr, "laravel_cache"}},
        {"increment", {filter_cache_store, entry_cache, nullptr, "laravel_cache"}},
        {"decrement", {filter_cache_store, entry_cache, nullptr, "laravel_cache"}},
        {"forget", {filter_cache_store, entry_cache, nullptr, "laravel_cache"}},
        {"flush", {filter_cache_store, entry_cache, nullptr, "laravel_cache"}},
        // The route names the transaction; a queue worker's jobs are traces
        // of their own.
        {"run", {filter_route, entry_route, nullptr, nullptr}},
        {"process", {filter_queue_worker, entry_queue_job, exit_queue_job, nullptr}},
    };
    for (const row &entry : rows) php_vorn_laravel_add_hook(set, entry.method, entry.hook);
    // From 6 on, the pipeline's closures belong to the base pipeline class.
    if (pipeline_6) php_vorn_laravel_add_hook(set, "Illuminate\\Pipeline\\{closure}", pipeline);
}
