// Converting the userland API's info, backtrace and edge arguments into
// info pairs. Request thread only.
#include "api/info_pairs.h"

#include <cstring>

#include "vorn/metadata.h"

namespace {

// Keys the event itself owns.
constexpr const char *kReservedKeys[] = {"Label", "Layer", "Edge", "Timestamp", "Timestamp_u"};

// Exact, case-sensitive comparison against each name in kReservedKeys.
bool reserved(const zend_string *key) {
    for (const char *name : kReservedKeys)
        if (zend_string_equals_cstr(key, name, std::strlen(name))) return true;
    return false;
}

// An array's table, or an object's property table (null when it has none).
HashTable *table_of(zval *value) {
    if (Z_TYPE_P(value) == IS_ARRAY) return Z_ARRVAL_P(value);
    // Objects go through their handler's get_properties, which may return null.
    return Z_OBJ_HT_P(value)->get_properties(Z_OBJ_P(value));
}

bool is_table(zval *value) {
    return Z_TYPE_P(value) == IS_ARRAY || Z_TYPE_P(value) == IS_OBJECT;
}

void add_info(php_vorn_info_pairs *out, const char *function, HashTable *info) {
    zend_string *key;
    zend_ulong index;
    zval *value;
    // clang-format off
    ZEND_HASH_FOREACH_KEY_VAL_IND(info, index, key, value) {
        // Only string keys can be reserved; a reserved key is skipped with a warning and the rest
        // of the table is still sent.
        if (key && reserved(key)) {
            zend_error(E_WARNING, "%s() info contains the reserved key name %s and will not be sent", function,
                       ZSTR_VAL(key));
            continue;
        }
        // Integer keys are sent as their decimal text.
        const char *name = key ? ZSTR_VAL(key) : php_vorn_info_pairs_keep(out, zend_long_to_str(static_cast<zend_long>(index)));
        ZVAL_DEREF(value);
        const char *text = php_vorn_info_pairs_keep(out, zval_get_string(value));
        // A throwing __toString() stops the walk; the caller sees the pending exception and frees
        // everything.
        if (EG(exception)) return;
        php_vorn_info_pairs_add(out, VORN_KV_STRING, name, text, 0);
    } ZEND_HASH_FOREACH_END();
    // clang-format on
}

// The candidate is converted to text and checked by a trial parse; an invalid X-Trace only warns
// and is skipped without failing the call.
void add_edge(php_vorn_info_pairs *out, const char *function, zval *candidate) {
    ZVAL_DEREF(candidate);
    zend_string *text = zval_get_string(candidate);
    if (EG(exception)) {
        zend_string_release(text);
        return;
    }
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    bool valid = vorn_metadata_fromstr(&md, ZSTR_VAL(text), ZSTR_LEN(text)) == 0;
    vorn_metadata_destroy(&md);
    if (!valid) {
        zend_error(E_WARNING, "%s() xtrace %s passed in is invalid", function, ZSTR_VAL(text));
        zend_string_release(text);
        return;
    }
    size_t length = ZSTR_LEN(text);
    // Sent as an Edge pair of the X-Trace type, carrying the text's length and pointing into the
    // kept string.
    php_vorn_info_pairs_add(out, VORN_KV_XTRACE, "Edge", php_vorn_info_pairs_keep(out, text), length);
}

}  // namespace

bool php_vorn_info_pairs_parse(php_vorn_info_pairs *out, const char *function, zval *info, zval *backtrace, zval *edge,
                               int *backtrace_flag, int extra) {
    if (info) ZVAL_DEREF(info);
    if (backtrace) ZVAL_DEREF(backtrace);
    if (edge) ZVAL_DEREF(edge);

    HashTable *info_table = nullptr;
    // An explicit null counts as absent; otherwise an array, or an object with a property table,
    // is required.
    if (info && Z_TYPE_P(info) != IS_NULL) {
        info_table = is_table(info) ? table_of(info) : nullptr;
        if (!info_table) {
            zend_error(E_WARNING, "%s() expects info to be an array or object", function);
            return false;
        }
    }
    HashTable *frames = nullptr;
    if (backtrace && Z_TYPE_P(backtrace) != IS_NULL) {
        if (Z_TYPE_P(backtrace) == IS_TRUE || Z_TYPE_P(backtrace) == IS_FALSE) {
            *backtrace_flag = Z_TYPE_P(backtrace) == IS_TRUE;
        } else if (is_table(backtrace) && (frames = table_of(backtrace))) {
            *backtrace_flag = 0;
        } else {
            zend_error(E_WARNING,
                       "%s() expects backtrace to be an array or object with backtrace information to serialize",
                       function);
            return false;
        }
    }
    HashTable *edges = nullptr;
    // A string edge becomes one pair later; any other non-null value must yield a table of
    // candidates.
    if (edge && Z_TYPE_P(edge) != IS_NULL && Z_TYPE_P(edge) != IS_STRING) {
        if (!is_table(edge)) {
            zend_error(E_WARNING, "%s() expects edge to be a string, an array or an object", function);
            return false;
        }
        if (!(edges = table_of(edge))) {
            zend_error(E_WARNING, "%s() expects edge to be an array or object", function);
            return false;
        }
    }

    // Example: 3 info entries, frames, a string edge and extra 5 give room 3+1+1+5 = 10, and the
    // allocation holds one more pair for the terminator.
    int room = (info_table ? static_cast<int>(zend_hash_num_elements(info_table)) : 0) + (frames ? 1 : 0) +
               (edges ? static_cast<int>(zend_hash_num_elements(edges)) : (edge && Z_TYPE_P(edge) == IS_STRING)) +
               extra;
    out->pairs = static_cast<vorn_kv_t *>(safe_emalloc(static_cast<size_t>(room) + 1, sizeof(vorn_kv_t), 0));
    out->count = 0;
    out->capacity = room;
    out->pairs[0] = {VORN_KV_END, nullptr, nullptr, 0};
    array_init(&out->owned);

    // A value's __toString() may change the table being walked: held, a
    // table is separated from the script's copy before it is written.
    if (info_table) {
        // The walk takes its own reference on the table and drops it right afterwards.
        GC_TRY_ADDREF(info_table);
        add_info(out, function, info_table);
        zend_array_release(info_table);
    }
    if (frames && !EG(exception)) php_vorn_info_pairs_add(out, VORN_KV_BACKTRACE, nullptr, frames, 0);
    if (edge && Z_TYPE_P(edge) == IS_STRING && !EG(exception)) add_edge(out, function, edge);
    if (edges && !EG(exception)) {
        GC_TRY_ADDREF(edges);
        zval *candidate;
        // clang-format off
        ZEND_HASH_FOREACH_VAL_IND(edges, candidate) {
            add_edge(out, function, candidate);
            if (EG(exception)) break;
        } ZEND_HASH_FOREACH_END();
        // clang-format on
        zend_array_release(edges);
    }
    // On any exception everything built so far is freed and false is returned, so the caller has
    // nothing to release.
    if (EG(exception)) {
        php_vorn_info_pairs_release(out);
        return false;
    }
    return true;
}

void php_vorn_info_pairs_add(php_vorn_info_pairs *pairs, int type, const char *key, const void *value, size_t len) {
    // Adds beyond the capacity fixed at parse time are ignored; the slot after the last pair is
    // rewritten as the terminator each time.
    if (pairs->count >= pairs->capacity) return;
    pairs->pairs[pairs->count++] = {type, key, value, len};
    pairs->pairs[pairs->count] = {VORN_KV_END, nullptr, nullptr, 0};
}

// The owned array takes over the caller's reference, so the returned bytes stay valid until
// release.
const char *php_vorn_info_pairs_keep(php_vorn_info_pairs *pairs, zend_string *text) {
    add_next_index_str(&pairs->owned, text);
    return ZSTR_VAL(text);
}

// Leaves the record empty with owned undefined, so it is released once per successful parse.
void php_vorn_info_pairs_release(php_vorn_info_pairs *pairs) {
    if (pairs->pairs) efree(pairs->pairs);
    pairs->pairs = nullptr;
    pairs->count = 0;
    zval_ptr_dtor(&pairs->owned);
    ZVAL_UNDEF(&pairs->owned);
}
