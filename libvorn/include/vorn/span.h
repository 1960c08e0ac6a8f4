/* Spans and custom metrics: the transaction name of a request and the entry
 * points that hand spans and custom metrics to the current reporter. */
#ifndef VORN_SPAN_H
#define VORN_SPAN_H

#include <stddef.h>
#include <stdint.h>

#include "vorn/reporter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest transaction name, whatever the buffer size. */
#define VORN_TRANSACTION_NAME_MAX 255

/* Results besides a name length. */
#define VORN_SPAN_NO_PARAMS (-1)
#define VORN_SPAN_NO_BUFFER (-2)
#define VORN_SPAN_BAD_VERSION (-3)
#define VORN_SPAN_NO_REPORTER (-4)
#define VORN_SPAN_REPORTER_NOT_READY (-5)

typedef struct vorn_span_params {
    int version;             /* 1 or 2 */
    const char *service;     /* passed to the reporter */
    const char *transaction; /* set by the application, or none */
    const char *url;         /* path and query, or none */
    const char *domain;      /* put in front of the name, or none */
    long duration;           /* microseconds */
    int status;              /* HTTP status (HTTP spans) */
    const char *method;      /* HTTP method (HTTP spans) */
    int has_error;           /* 1: the request ended in an error (HTTP spans) */
    int record_metrics;      /* version 2: 0 = only derive the name */
} vorn_span_params_t;

/* Writes the transaction name into buffer (size 1-65,535 bytes; at most
 * min(size - 1, 255) characters, NUL-terminated). `reporter` and `context`
 * serve the transaction-name limit; with no reporter there is no limit.
 * Returns the name's length, or -1 (no params), -2 (no buffer or size 0),
 * -3 (bad version). */
int vorn_span_get_transaction_name(vorn_reporter_t *reporter, void *context, char *buffer, uint16_t size,
                                   const vorn_span_params_t *params);

/* Derive the name and hand the span to the current reporter: the name
 * function's result, or -4 (no reporter) or -5 (reporter takes no spans). */
int vorn_span(char *buffer, uint16_t size, const vorn_span_params_t *params);
int vorn_http_span(char *buffer, uint16_t size, const vorn_span_params_t *params);

/* Custom metrics; dropped (0) without a reporter. */
int vorn_custom_metric_summary(const char *name, double value, int count, int host_tag, const char *service_name,
                               const vorn_metric_tag *tags, size_t tag_count);
int vorn_custom_metric_increment(const char *name, int count, int host_tag, const char *service_name,
                                 const vorn_metric_tag *tags, size_t tag_count);

/* The reporter's profiling interval, or -1 without a ready reporter. */
int vorn_get_profiling_interval(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_SPAN_H */
