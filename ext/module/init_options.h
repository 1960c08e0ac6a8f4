/* The core library's initialisation options from INI settings and
 * CORVATIDE_* environment variables, and the service names they carry. */
#ifndef PHP_CORVATIDE_INIT_OPTIONS_H
#define PHP_CORVATIDE_INIT_OPTIONS_H

#include <cstddef>

#include "vorn/options.h"

/* Fills `options`; the service key is built in `buffer` (`size` bytes), which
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
