/* Transaction filtering: the local tracing mode from "corvatide.tracing" and
 * the URL rules of the transaction settings file. */
#ifndef PHP_CORVATIDE_FILTERING_H
#define PHP_CORVATIDE_FILTERING_H

#include <cstddef>

/* The largest transaction settings file read: real ones hold a few rules,
 * and a file is parsed into memory of the request that first meets it. */
constexpr size_t kVornSettingsFileMaxSize = 1024 * 1024;

/* Tracing modes as the settings store takes them; -2 marks an invalid
 * "corvatide.tracing". */
#define VORN_TRACING_MODE_INVALID (-2)

int php_vorn_tracing_mode(void);

/* 0 when "corvatide.tracing" is valid, else -1 after a warning. */
int php_vorn_config_valid(void);

/* 1 when the request may be traced, 0 when it must not; the tracing mode
 * (possibly changed by a matching rule) goes to *mode. */
int php_vorn_transaction_filtering(int *mode);

/* The local configuration of a trace start: filters the request, hands the
 * mode and "corvatide.sample_rate" to the settings store (warning about
 * invalid values) and returns the filter result. */
int setup_vorn_configuration(void);

/* Drops the cached settings files (module shut-down). */
void php_vorn_transaction_settings_destroy(void);

#endif /* PHP_CORVATIDE_FILTERING_H */
