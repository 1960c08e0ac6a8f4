/* The curl family of the wrapped call table (layer "cURL"): spans of
 * curl_exec and of each transfer of a multi handle, the trace headers
 * ("X-Trace", W3C "traceparent" and "tracestate") added to every request,
 * traced or not, and the per-handle record of what the script set (its
 * headers, its header callback, its method).
 *
 * A handle's record is keyed by the handle object through the engine's
 * weak references: it goes when the object is freed, so a new handle that
 * reuses the object's number or memory never inherits it.
 *
 * Request thread only. The hooks run inside the framework's sandbox. */
#ifndef PHP_CORVATIDE_WRAP_CURL_H
#define PHP_CORVATIDE_WRAP_CURL_H

#include "php.h"
#include "vorn/metadata.h"

struct php_vorn_wrapped_call;

/* A curl row's variant: which call it is. */
enum php_vorn_curl_call {
    VORN_CURL_EXEC,
    VORN_CURL_SETOPT,
    VORN_CURL_SETOPT_ARRAY,
    VORN_CURL_COPY_HANDLE,
    VORN_CURL_RESET,
    VORN_CURL_MULTI_ADD,
    VORN_CURL_MULTI_EXEC,
    VORN_CURL_MULTI_INFO_READ,
    VORN_CURL_MULTI_REMOVE,
    VORN_CURL_MULTI_CLOSE,
};

long php_vorn_curl_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
void php_vorn_curl_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                       const php_vorn_wrapped_call &row);

/* Module steps: the header callback function the extension installs on
 * handles (main thread). Request end: the handles' records (request
 * thread). */
void php_vorn_curl_module_start(void);
void php_vorn_curl_module_end(void);
void php_vorn_curl_request_end(void);

#endif /* PHP_CORVATIDE_WRAP_CURL_H */
