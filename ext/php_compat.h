/* Every difference between the engine versions the extension builds against
 * lives here. The extension was first written for PHP 7.3 (module API
 * 20180731); it builds against the installed engine's own headers. */
#ifndef PHP_CORVATIDE_COMPAT_H
#define PHP_CORVATIDE_COMPAT_H

#include "php.h"
#include "zend_exceptions.h"

#if PHP_VERSION_ID < 70300
#error "corvatide needs PHP 7.3 or later"
#endif

#ifdef ZTS
#error "corvatide supports non-thread-safe PHP builds only"
#endif

/* PHP 7 takes INI and auto-global names as char *, PHP 8 as const char *. */
#if PHP_VERSION_ID < 80000
#define VORN_ENGINE_NAME(name) const_cast<char *>(name)
#else
#define VORN_ENGINE_NAME(name) (name)
#endif

/* Functions return zend_result from PHP 8.0 on. */
#if PHP_VERSION_ID < 80000
typedef ZEND_RESULT_CODE zend_result;
#endif

/* error_get_last()'s texts, PG(last_error_message) and PG(last_error_file):
 * C heap strings until PHP 8.0 (message) and 8.1 (file), engine strings
 * since. */
#if PHP_VERSION_ID >= 80000
typedef zend_string *php_vorn_last_error_message;
#define VORN_FREE_LAST_ERROR_MESSAGE(text) zend_string_release(text)
#else
typedef char *php_vorn_last_error_message;
#define VORN_FREE_LAST_ERROR_MESSAGE(text) free(text)
#endif
#if PHP_VERSION_ID >= 80100
typedef zend_string *php_vorn_last_error_file;
#define VORN_FREE_LAST_ERROR_FILE(text) zend_string_release(text)
#else
typedef char *php_vorn_last_error_file;
#define VORN_FREE_LAST_ERROR_FILE(text) free(text)
#endif

/* exit() unwinds the stack as an internal exception from PHP 8.0 on (a
 * fiber's destruction also does from 8.1 on); PHP 7 bails out instead. Such
 * an exception is the script ending, not an error. */
static inline bool php_vorn_exception_is_exit(zend_object *exception) {
#if PHP_VERSION_ID >= 80100
    return zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception);
#elif PHP_VERSION_ID >= 80000
    return zend_is_unwind_exit(exception);
#else
    static_cast<void>(exception);
    return false;
#endif
}

/* The engine's error callback: from PHP 8.1 on it receives the formatted
 * message and the file as engine strings; PHP 7 passed a format and its
 * argument list, PHP 8.0 the file as a C string. The callback is written
 * for the 8.1 form. */
#if PHP_VERSION_ID >= 80100
typedef void (*php_vorn_error_callback)(int type, zend_string *file, const uint32_t line, zend_string *message);
#define VORN_ERROR_CALLBACK_AVAILABLE 1
#else
#define VORN_ERROR_CALLBACK_AVAILABLE 0
#endif

#endif /* PHP_CORVATIDE_COMPAT_H */
