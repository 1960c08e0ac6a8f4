/* BSON errors and memory: one process-wide handler, set once at library
 * initialisation before other threads write documents. */
#include <cstdio>
#include <cstdlib>

#include "vorn/bson.h"

namespace {
vorn_bson_err_handler err_handler = nullptr;
}

extern "C" {

vorn_bson_err_handler vorn_set_bson_err_handler(vorn_bson_err_handler fn) {
    vorn_bson_err_handler previous = err_handler;
    err_handler = fn;
    return previous;
}

int vorn_bson_fatal_msg(int ok, const char *message) {
    if (ok) return 1;
    if (err_handler) {
        err_handler(message);
        return 0;
    }
    // Nobody to tell: a document is being lost, so stop loudly.
    std::fprintf(stderr, "error: %s\n", message);
    std::exit(-5);
}

int vorn_bson_fatal(int ok) {
    return vorn_bson_fatal_msg(ok, "");
}

void *vorn_bson_malloc(size_t n) {
    void *p = std::malloc(n);
    if (!p) vorn_bson_fatal_msg(0, "malloc() failed");
    return p;
}

}  // extern "C"
