/* PHP error and exception reporting: the callback placed in front of the
 * engine's error callback, which turns the errors of a sampled trace into
 * "error" events and passes every error on to the callback it replaced,
 * once, with the log trace id appended when "corvatide.log_trace_id" asks
 * for it; and the tables from a PHP error type to its constant name, error
 * class and severity, which the userland API uses too.
 *
 * The settings are the fields under the error-reporting banner of
 * php_corvatide.h, bound to their INI entries: "corvatide.enable_error_callback"
 * is read at module start-up (it installs the callback) and per error (it
 * switches the reporting); the others per error.
 *
 * Module steps: main thread. The callback runs on the thread that raised
 * the error, the request thread. */
#ifndef PHP_CORVATIDE_ERRORS_H
#define PHP_CORVATIDE_ERRORS_H

#include <cstddef>

#include "module/lifecycle.h"
#include "php.h"

/* Lifecycle steps (module/lifecycle.h): module start installs the callback
 * when "corvatide.enable_error_callback" is on; module end puts back the
 * callback it replaced. */
php_vorn_start_result php_vorn_errors_module_start(void);
void php_vorn_errors_module_end(void);

/* The constant name ("E_WARNING") and the error class ("WARNING") of a PHP
 * error type, copied into `buffer` (at most `size` bytes with the NUL;
 * callers pass 25 bytes); the engine's flag bits above E_ALL are ignored.
 * Unknown types give "UNKNOWN". */
void php_vorn_get_errorstr(int type, char *buffer, size_t size);
void php_vorn_get_errorclass(int type, char *buffer, size_t size);
/* 3 for errors, 4 warnings, 2 parse errors, 5 notices, 6 strict standards
 * and deprecations, 0 unknown types. */
int php_vorn_get_severity(int type);

/* A declared property of Exception or Error ("message", "file", "line",
 * "trace", "string") of a throwable, read from its slot: no user code runs.
 * Null when the slot is unset. */
zval *php_vorn_throwable_property(zend_object *object, const char *name);

#endif /* PHP_CORVATIDE_ERRORS_H */
