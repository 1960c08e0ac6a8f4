/* Assertions that stay on in every build: a null record or a broken
 * precondition is a programming error and stops the process. */
#ifndef VORN_ASSERT_PRIVATE_H
#define VORN_ASSERT_PRIVATE_H

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void vorn_assert_fail(const char *expr, const char *file, int line, const char *func) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::abort();
}

#define VORN_ASSERT(expr) ((expr) ? (void)0 : vorn_assert_fail(#expr, __FILE__, __LINE__, __func__))

#endif
