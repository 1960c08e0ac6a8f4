/* Human-readable dump of a BSON document on standard output. */
#include <cstdio>

#include "vorn/bson.h"

extern "C" {

// Starts at depth 0, which already indents each top-level line by one tab.
void vorn_bson_print(const vorn_bson *doc) {
    vorn_bson_print_raw(doc->data, 0);
}

// Walks the elements with the reader's iterator, printing one line per element as tabs, key,
// numeric type and value; embedded objects and arrays recurse one tab deeper.
void vorn_bson_print_raw(const char *data, int depth) {
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, data);
    int type;
    // An unknown type gives -1 without moving: stop there instead of looping.
    while ((type = vorn_bson_iterator_next(&it)) > 0) {
        for (int tab = 0; tab <= depth; ++tab) std::putchar('\t');
        std::printf("%s : %d \t ", vorn_bson_iterator_key(&it), type);
        switch (type) {
            case VORN_BSON_DOUBLE:
                std::printf("%f", vorn_bson_iterator_double(&it));
                break;
            case VORN_BSON_STRING:
                std::printf("%s", vorn_bson_iterator_string(&it));
                break;
            case VORN_BSON_OBJECT:
            case VORN_BSON_ARRAY:
                std::putchar('\n');
                // The value of an object or array element is itself a complete document, size
                // prefix first, so it can be walked as one.
                vorn_bson_print_raw(vorn_bson_iterator_value(&it), depth + 1);
                break;
            case VORN_BSON_BINDATA: {
                const char *bytes = vorn_bson_iterator_bin_data(&it);
                int len = vorn_bson_iterator_bin_len(&it);
                // Bytes outside printable ASCII become '?'; where char is signed, bytes above 0x7F
                // are negative and are caught by the first test.
                for (int i = 0; i < len; ++i) std::putchar(bytes[i] < ' ' || bytes[i] > '~' ? '?' : bytes[i]);
                break;
            }
            case VORN_BSON_OID: {
                char text[25];
                vorn_bson_oid_to_string(vorn_bson_iterator_oid(&it), text);
                std::fputs(text, stdout);
                break;
            }
            case VORN_BSON_BOOL:
                std::fputs(vorn_bson_iterator_bool(&it) ? "true" : "false", stdout);
                break;
            case VORN_BSON_NULL:
                std::fputs("null", stdout);
                break;
            case VORN_BSON_INT:
                std::printf("%d", vorn_bson_iterator_int(&it));
                break;
            case VORN_BSON_LONG:
                std::printf("%ld", static_cast<long>(vorn_bson_iterator_long(&it)));
                break;
            // Types without a case are reported on standard error, yet the stdout line still ends
            // with the newline below.
            default:
                std::fprintf(stderr, "can't print type : %d\n", type);
        }
        std::putchar('\n');
    }
}

}  // extern "C"
