/* The SQL sanitizer: takes the values out of a query text before it goes
 * into a database event. String literals keep their quotes but their content
 * becomes "?", numbers become "0", and everything else (keywords,
 * identifiers, quoted identifiers, operators, whitespace) is kept. One pass,
 * in place, no allocation; it never fails. */
#ifndef VORN_SQL_SANITIZER_H
#define VORN_SQL_SANITIZER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_SQL_DOUBLE_QUOTED_STRINGS 0x1 /* double quotes delimit strings (MySQL style) */
#define VORN_SQL_TRACE_STATES 0x400        /* trace every state change to standard output */

/* Rewrites text[0..length) in place; writes a NUL after the result (the
 * buffer holds length + 1 bytes); returns the new length, never more than
 * length. The text must not be null; NUL bytes inside it are plain bytes. */
size_t vorn_sanitize_sql(char *text, size_t length, int flags);

#ifdef __cplusplus
}
#endif

#endif /* VORN_SQL_SANITIZER_H */
