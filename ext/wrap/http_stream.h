/* PHP's http and https stream wrappers, traced (layer "php_http"): every
 * open of an http(s) URL (file_get_contents, fopen, copy, get_headers, ...)
 * carries the trace headers beside the script's own, and in a traced
 * request becomes a span with the URL, method and status, whose exit event
 * has an edge to the callee's answering X-Trace.
 *
 * Not part of the wrapped call table: the engine looks its stream wrappers
 * up per open, so the wrapper is replaced once at module start-up and put
 * back at module end; each open checks whether it acts in this request.
 *
 * Module steps: main thread. The opener and the request step: request
 * thread. */
#ifndef PHP_CORVATIDE_WRAP_HTTP_STREAM_H
#define PHP_CORVATIDE_WRAP_HTTP_STREAM_H

void php_vorn_http_stream_module_start(void);
void php_vorn_http_stream_module_end(void);
/* Starts the request with no open in progress (each open leaves the list,
 * even when the engine bails out of it). */
void php_vorn_http_stream_request_start(void);

#endif /* PHP_CORVATIDE_WRAP_HTTP_STREAM_H */
