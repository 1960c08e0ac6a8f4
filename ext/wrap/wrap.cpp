// The wrapping framework: replaces the handlers of the wrapped call table's
// targets once, at module start-up, and runs the one generic wrapper that
// every replaced handler now points to.
#define VORN_LOG_UNIT "wrap"

#include "wrap/wrap.h"

#include <cstdlib>
#include <cstring>

#include "vorn/metadata.h"
#include "wrap/cache.h"
#include "wrap/curl.h"
#include "wrap/database.h"
#include "wrap/http.h"
#include "wrap/http_stream.h"
#include "wrap/wrap_table.h"
#include "zend/sandbox.h"
#include "zend_extensions.h"
#include "zend_weakrefs.h"

namespace {

// Every row names its call and gives both hooks.
constexpr bool wrapped_calls_well_formed(void) {
    for (const php_vorn_wrapped_call &row : kVornWrappedCalls) {
        if (!row.name || !row.name[0] || row.in == nullptr || row.out == nullptr) return false;
    }
    return true;
}
static_assert(wrapped_calls_well_formed(), "a row of VORN_WRAPPED_CALLS lacks its name or one of its hooks");
static_assert(VORN_WRAP_GROUP_COUNT <= 32, "the acting groups of a request are one bit each in an unsigned");

// What a replaced record carries in its reserved slot: the handler it had
// and the row it belongs to. A user subclass of a wrapped class copies the
// parent's record when it is linked, slot included, so its calls find the
// same state.
struct WrapSlot {
    zif_handler original;
    zend_internal_function *record;
    unsigned group_bit;
    bool any_request;
    const php_vorn_wrapped_call *row;
};

// A record whose handler module start-up replaced, for module end.
struct ReplacedRecord {
    zend_internal_function *record;
    const WrapSlot *slot;
};

// Written by module start-up and end only (main thread); read by the
// request thread in between.
WrapSlot slots[kVornWrappedCallCount];
ReplacedRecord *replaced = nullptr;
size_t replaced_count = 0;
size_t replaced_capacity = 0;
int reserved_slot = -1;
unsigned installed_groups = 0;

// The hooks and the original handler of a call whose group acts. No C++
// object with a destructor lives in this frame: the original handler may
// end in a fatal error's long jump. The hooks run in the sandbox: what they
// throw or raise stays theirs, and an exception the original threw is set
// aside while the out-hook runs and reaches the script unchanged. Never
// inlined: its frame would make every untraced call save and restore six
// registers.
zend_never_inline void traced_call(const WrapSlot *slot, zend_execute_data *execute_data, zval *return_value) {
    const php_vorn_wrapped_call &row = *slot->row;
    php_vorn_sandbox sandbox;

    php_vorn_sandbox_open(&sandbox);
    long entry = row.in(execute_data, return_value, row);
    php_vorn_sandbox_close(&sandbox);

    // The context as the entry event left it: the exit event's edge. A
    // plain record, copied by value.
    const vorn_metadata_t snapshot = *vorn_context_get();

    slot->original(execute_data, return_value);

    php_vorn_sandbox_open(&sandbox);
    row.out(execute_data, return_value, &snapshot, entry, row);
    php_vorn_sandbox_close(&sandbox);
}

// The handler of every wrapped record. A call whose group does not act in
// this request costs the slot load and one test of the request's groups.
void php_vorn_wrapper(zend_execute_data *execute_data, zval *return_value) {
    zend_function *func = execute_data->func;
    const auto *slot = static_cast<const WrapSlot *>(func->internal_function.reserved[reserved_slot]);
    if (UNEXPECTED(!slot)) {
        // Only a record copied from a wrapped one by other means than class
        // linking could get here: its original handler is unknown.
        VORN_PHP_WARNING("php-7/wrap", "vorn wrapper couldn't find function %s%s%s",
                         func->common.scope ? ZSTR_VAL(func->common.scope->name) : "", func->common.scope ? "::" : "",
                         ZSTR_VAL(func->common.function_name));
        return;
    }
    unsigned groups = VORN_G(wrap_groups);
    if (EXPECTED(!(groups & slot->group_bit) || (!slot->any_request && !VORN_G(tracing)))) {
        slot->original(execute_data, return_value);
        return;
    }
    traced_call(slot, execute_data, return_value);
}

bool extension_loaded(const char *name) {
    return !name || zend_hash_str_exists(&module_registry, name, std::strlen(name));
}

zend_class_entry *internal_class(const char *lower_name) {
    auto *ce =
        static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), lower_name, std::strlen(lower_name)));
    return ce && ce->type == ZEND_INTERNAL_CLASS ? ce : nullptr;
}

zend_internal_function *internal_function(HashTable *table, const char *lower_name) {
    auto *func = static_cast<zend_function *>(zend_hash_str_find_ptr(table, lower_name, std::strlen(lower_name)));
    if (!func || func->type != ZEND_INTERNAL_FUNCTION || !func->internal_function.handler) return nullptr;
    return &func->internal_function;
}

bool remember(zend_internal_function *record, const WrapSlot *slot) {
    if (replaced_count == replaced_capacity) {
        size_t capacity = replaced_capacity ? replaced_capacity * 2 : 64;
        auto *grown = static_cast<ReplacedRecord *>(std::realloc(replaced, capacity * sizeof(ReplacedRecord)));
        if (!grown) return false;
        replaced = grown;
        replaced_capacity = capacity;
    }
    replaced[replaced_count++] = {record, slot};
    return true;
}

// Replaces the record's handler in place: name, arg info, flags and scope
// stay the target's, so errors and backtraces name it.
bool replace(zend_internal_function *record, const WrapSlot *slot) {
    // Two rows reaching one record would make the second's original the
    // wrapper itself.
    if (record->handler == php_vorn_wrapper || record->reserved[reserved_slot]) return false;
    if (!remember(record, slot)) return false;
    record->reserved[reserved_slot] = const_cast<WrapSlot *>(slot);
    record->handler = php_vorn_wrapper;
    return true;
}

// Internal classes that extend a wrapped class and were registered before
// module start-up hold copies of the parent's records made then, with the
// original handler: they are replaced too. (User subclasses are linked
// later and copy the replaced record.)
void replace_inherited_copies(const WrapSlot *slot, zend_class_entry *parent) {
    void *entry;
    // clang-format off
    ZEND_HASH_MAP_FOREACH_PTR(CG(class_table), entry) {
        auto *ce = static_cast<zend_class_entry *>(entry);
        if (ce == parent || ce->type != ZEND_INTERNAL_CLASS || !instanceof_function(ce, parent)) continue;
        zend_internal_function *copy = internal_function(&ce->function_table, slot->row->name);
        if (copy && copy->handler == slot->original) replace(copy, slot);
    } ZEND_HASH_FOREACH_END();
    // clang-format on
}

void install_row(size_t index) {
    const php_vorn_wrapped_call &row = kVornWrappedCalls[index];
    const char *extension = nullptr;
#define VORN_WRAP_GROUP_EXTENSION(id, ini_switch, group_extension, any_request) \
    if (row.group == VORN_WRAP_GROUP_##id) extension = group_extension;
    VORN_WRAP_GROUPS(VORN_WRAP_GROUP_EXTENSION)
#undef VORN_WRAP_GROUP_EXTENSION
    if (!extension_loaded(extension)) return;

    zend_class_entry *ce = nullptr;
    HashTable *table = CG(function_table);
    if (row.class_name) {
        ce = internal_class(row.class_name);
        if (!ce) return;
        table = &ce->function_table;
    }
    zend_internal_function *record = internal_function(table, row.name);
    if (!record) return;

    WrapSlot &slot = slots[index];
    slot = {record->handler, record, php_vorn_wrap_group_bit(row.group),
            (kVornWrapAnyRequestGroups & php_vorn_wrap_group_bit(row.group)) != 0 || !row.operation, &row};
    if (!replace(record, &slot)) return;
    installed_groups |= slot.group_bit;
    if (ce) replace_inherited_copies(&slot, ce);
}

}  // namespace

php_vorn_start_result php_vorn_wrap_module_start(void) {
    php_vorn_database_module_start();
    php_vorn_curl_module_start();
    php_vorn_http_stream_module_start();
    if (reserved_slot < 0) reserved_slot = zend_get_resource_handle(PHP_CORVATIDE_EXTNAME);
    if (reserved_slot < 0) {
        VORN_PHP_WARNING("php-7/wrap", "no reserved function slot left: calls into other extensions stay untraced");
        return VORN_START_NEXT;
    }
    for (size_t index = 0; index < kVornWrappedCallCount; index++) install_row(index);
    return VORN_START_NEXT;
}

void php_vorn_wrap_module_end(void) {
    for (size_t at = replaced_count; at > 0; at--) {
        ReplacedRecord &entry = replaced[at - 1];
        if (entry.record->handler == php_vorn_wrapper && entry.record->reserved[reserved_slot] == entry.slot) {
            entry.record->handler = entry.slot->original;
            entry.record->reserved[reserved_slot] = nullptr;
        }
    }
    std::free(replaced);
    replaced = nullptr;
    replaced_count = 0;
    replaced_capacity = 0;
    installed_groups = 0;
    php_vorn_curl_module_end();
    php_vorn_http_stream_module_end();
}

bool php_vorn_wrap_call_original(const char *name, zval *retval, uint32_t argc, zval *argv) {
    // Callers name their row with a literal: the last one found is likely
    // asked for again (request thread).
    static const char *last_name = nullptr;
    static size_t last_index = 0;
    for (size_t index = last_name == name ? last_index : 0; index < kVornWrappedCallCount; index++) {
        const WrapSlot &slot = slots[index];
        if (!slot.original || slot.row->class_name || std::strcmp(slot.row->name, name) != 0) continue;
        last_name = name;
        last_index = index;
        // A copy of the record that runs the original handler: the engine
        // builds the call frame (arguments by the target's own rules) and
        // the wrapper never sees the call.
        zend_internal_function direct = *slot.record;
        direct.handler = slot.original;
        zend_fcall_info fci = {sizeof(fci), {}, retval, argv, nullptr, argc, nullptr};
        ZVAL_UNDEF(&fci.function_name);
        zend_fcall_info_cache fcc = {reinterpret_cast<zend_function *>(&direct), nullptr, nullptr, nullptr};
        return zend_call_function(&fci, &fcc) == SUCCESS && !EG(exception);
    }
    return false;
}

void php_vorn_wrap_weak_table_release(HashTable **table) {
    HashTable *records = *table;
    if (!records) return;
    // Objects that outlive the request (persistent ones, globals freed after
    // the extensions' request end) must not report their end to a freed
    // table.
    zend_ulong key;
    // clang-format off
    ZEND_HASH_FOREACH_NUM_KEY(records, key) {
        zend_weakrefs_hash_del(records, zend_weakref_key_to_object(key));
    } ZEND_HASH_FOREACH_END();
    // clang-format on
    zend_hash_destroy(records);
    FREE_HASHTABLE(records);
    *table = nullptr;
}

void php_vorn_wrap_weak_table_add(HashTable **table, uint32_t size, dtor_func_t dtor, zend_object *key, void *ptr) {
    if (!*table) {
        ALLOC_HASHTABLE(*table);
        zend_hash_init(*table, size, nullptr, dtor, 0);
    }
    zend_weakrefs_hash_add_ptr(*table, key, ptr);
}

unsigned php_vorn_wrap_groups_for_request(void) {
    if (!VORN_INI_ON("corvatide.enable_wrap")) return 0;
    unsigned groups = 0;
#define VORN_WRAP_GROUP_SWITCH(id, ini_switch, extension, any_request) \
    if (VORN_INI_ON(ini_switch)) groups |= php_vorn_wrap_group_bit(VORN_WRAP_GROUP_##id);
    VORN_WRAP_GROUPS(VORN_WRAP_GROUP_SWITCH)
#undef VORN_WRAP_GROUP_SWITCH
    return groups & installed_groups;
}

zend_result php_vorn_wrap_request_start(bool) {
    unsigned groups = php_vorn_wrap_groups_for_request();
    VORN_G(wrap_groups) = groups;
    bool wrapping = VORN_INI_ON("corvatide.enable_wrap");
    // As it has always been counted: in a traced request the full set acts
    // (1 when its last group, phpredis, is among it, else -1); otherwise
    // the number of groups that act in untraced requests.
    if (!wrapping) {
        VORN_G(wrap_state) = 0;
    } else if (VORN_G(tracing)) {
        VORN_G(wrap_state) = (groups & php_vorn_wrap_group_bit(VORN_WRAP_GROUP_PHPREDIS)) ? 1 : -1;
    } else {
        // Cleared bit by bit: without the POPCNT instruction in the target,
        // __builtin_popcount is a call into libgcc, dearer for the few
        // groups that can act.
        int acting = 0;
        for (unsigned left = groups & kVornWrapAnyRequestGroups; left; left &= left - 1) acting++;
        VORN_G(wrap_state) = acting;
    }
    VORN_G(sanitize_sql) = static_cast<int>(VORN_INI_LONG("corvatide.enable_sanitize_sql") & 0xff);
    php_vorn_trace_headers_request_start();
    php_vorn_http_stream_request_start();
    // A batch the worker's previous request left open would turn every
    // phpredis call of this one into an "info" event without an exit.
    php_vorn_phpredis_request_start();
    return SUCCESS;
}
