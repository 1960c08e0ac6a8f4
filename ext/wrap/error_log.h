/* The error_log family of the wrapped call table: every message a traced
 * request logs through PHP's error_log() becomes one "error_log" event, and
 * in every request the message gets the log trace id appended when
 * "corvatide.log_trace_id" asks for it.
 *
 * Request thread only; the hooks run inside the framework's sandbox
 * (wrap.cpp). */
#ifndef PHP_CORVATIDE_WRAP_ERROR_LOG_H
#define PHP_CORVATIDE_WRAP_ERROR_LOG_H

#include "php.h"
#include "vorn/metadata.h"

struct php_vorn_wrapped_call;

long php_vorn_error_log_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
/* The event, once error_log() has taken its arguments. */
void php_vorn_error_log_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                            const php_vorn_wrapped_call &row);
/* An out-hook for rows that send nothing after the call. */
void php_vorn_noop_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                       const php_vorn_wrapped_call &row);

#endif /* PHP_CORVATIDE_WRAP_ERROR_LOG_H */
