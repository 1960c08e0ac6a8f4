/* The core library's initialisation options from INI settings and
 * CORVATIDE_* environment variables, and the service names they carry. */
#ifndef PHP_CORVATIDE_INIT_OPTIONS_H
#define PHP_CORVATIDE_INIT_OPTIONS_H

#include <cstddef>

#include "php.h"
#include "vorn/options.h"

/* Whether `text` is a decimal number (optional sign, digits, nothing else)
 * from `min` to `max`; if so it goes to `*value`. */
bool php_vorn_parse_number(const char *text, zend_long min, zend_long max, zend_long *value);

/* Fills `options`; each number that is no number or out of range gives one
 * warning naming the setting and the value, and is not used; the service key is built in `buffer` (`size` bytes), which
 * must outlive the options. Sets the globals' ini and env service names. */
void vorn_set_init_options(char *buffer, size_t size, vorn_init_options_t *options);

/* A debug-log line with the options (the service key without its token). */
void php_vorn_log_init_options(const vorn_init_options_t *options);

/* Request start-up: the service name of the request's own
 * "corvatide.service_key" when it differs from the start-up ones. */
void php_vorn_set_request_service_name(void);

/* Module shut-down. */
void php_vorn_release_service_names(void);

#endif /* PHP_CORVATIDE_INIT_OPTIONS_H */
