/* Where in the PHP program an event was raised: text backtraces in the
 * style of PHP's exception traces, and the backtrace and the current
 * function's arguments as BSON documents (request/zval_bson.h).
 *
 * Every result is request heap (release with efree). Nothing here calls
 * user code: arguments are rendered by type, objects by their property
 * tables. Request thread only. */
#ifndef PHP_CORVATIDE_BACKTRACE_H
#define PHP_CORVATIDE_BACKTRACE_H

#include <cstddef>

#include "php.h"

/* Frames an event's backtrace shows at most. */
constexpr int kVornBacktraceFrames = 128;

/* The executing code's backtrace as text, at most `limit` frames (0: 99999):
 * "#0 file(line): class->function(args)" lines, then "#n {main}" when fewer
 * frames than the limit were written. Frames beyond the limit are never
 * fetched. Null when no PHP code executes. */
char *vorn_get_backtrace(int limit, size_t *length);
/* The same text for a backtrace array in debug_backtrace()'s format (an
 * exception's trace, a script's own array). */
char *vorn_make_backtrace(int limit, size_t *length, HashTable *backtrace);

/* The executing code's backtrace (at most kVornBacktraceFrames frames) as a
 * BSON document. With `backtrace_out` the fetched array is handed to the
 * caller (release with zval_ptr_dtor), else released. Null when no PHP code
 * executes. */
char *vorn_get_backtrace_bson(size_t *length, zval *backtrace_out);
/* The "args" of frame 0 of `backtrace` (or of the executing code's when
 * null) as a BSON document with the keys "0", "1", ...; null when there is
 * no such frame or it has no arguments. */
char *vorn_get_args_bson(size_t *length, HashTable *backtrace);

#endif /* PHP_CORVATIDE_BACKTRACE_H */
