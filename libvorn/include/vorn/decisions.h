/* Per-request tracing decisions: whether to trace a request and whether to
 * record its metrics, from the settings store, local and caller overrides, an
 * incoming X-Trace, trigger-trace requests (optionally signed) and token
 * buckets; plus the per-service decision counters exported into every
 * metrics message. */
#ifndef VORN_DECISIONS_H
#define VORN_DECISIONS_H

#include "vorn/bson.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of vorn_tracing_decisions. */
#define VORN_TRACING_DECISIONS_OK 0
#define VORN_TRACING_DECISIONS_XTRACE_NOT_SAMPLED (-1)
#define VORN_TRACING_DECISIONS_TRACING_DISABLED (-2)
#define VORN_TRACING_DECISIONS_TRIGGER_TRACE_DISABLED (-3)
#define VORN_TRACING_DECISIONS_TRIGGERED_TRACE_EXHAUSTED (-4)
#define VORN_TRACING_DECISIONS_AUTH_FAILED (-5)
#define VORN_TRACING_DECISIONS_NULL_OUT (1)
#define VORN_TRACING_DECISIONS_NO_CONFIG (2)
#define VORN_TRACING_DECISIONS_REPORTER_NOT_READY (3)
#define VORN_TRACING_DECISIONS_NO_VALID_SETTINGS (4)
#define VORN_TRACING_DECISIONS_QUEUE_FULL (5)
#define VORN_TRACING_DECISIONS_BAD_ARG (6)

/* Signature status codes (auth_status). */
#define VORN_TRACING_DECISIONS_AUTH_NOT_CHECKED (-2)
#define VORN_TRACING_DECISIONS_AUTH_NOT_PRESENT (-1)
#define VORN_TRACING_DECISIONS_AUTH_OK 0
#define VORN_TRACING_DECISIONS_AUTH_NO_KEY 1
#define VORN_TRACING_DECISIONS_AUTH_BAD_SIG 2
#define VORN_TRACING_DECISIONS_AUTH_BAD_TIMESTAMP 3

/* Where the applied sample rate came from (sample_source). */
#define VORN_SAMPLE_RATE_SOURCE_TRIGGER 0
#define VORN_SAMPLE_RATE_SOURCE_LOCAL 1
#define VORN_SAMPLE_RATE_SOURCE_NONE 2
#define VORN_SAMPLE_RATE_SOURCE_LAYER 3
#define VORN_SAMPLE_RATE_SOURCE_DEFAULT 6
#define VORN_SAMPLE_RATE_SOURCE_CUSTOM 7

/* request_type */
#define VORN_REQUEST_TYPE_NONE (-1)
#define VORN_REQUEST_TYPE_REGULAR 0
#define VORN_REQUEST_TYPE_TRIGGER 1

/* decision_type */
#define VORN_DECISION_TYPE_FAILED (-1)
#define VORN_DECISION_TYPE_REGULAR 0
#define VORN_DECISION_TYPE_TRIGGER 1

/* Signed trigger-trace requests older or newer than this are refused. */
#define VORN_TRIGGER_TRACE_TIMESTAMP_WINDOW 300

typedef struct vorn_decision_request {
    int version;              /* 1 or 2 */
    const char *service_name; /* selects the layer record and counter entry; may be none */
    const char *in_xtrace;    /* incoming X-Trace, or none */
    int custom_sample_rate;   /* -1 or 0-1,000,000 */
    int custom_tracing_mode;  /* -1, 0 disabled, 1 enabled */
    int custom_trigger_mode;  /* -1, 0 disabled, 1 enabled */
    int request_type;         /* -1 or 0 ordinary, 1 trigger trace asked for */
    const char *options;      /* trigger-trace options text: the signed data */
    const char *signature;    /* 40 lower-case hexadecimal digits */
    long timestamp;           /* the options' timestamp, seconds since the epoch */
} vorn_decision_request_t;

typedef struct vorn_decision_result {
    int version; /* not written by the decision */
    int sample_rate;
    int sample_source;
    int sampled;
    int record_metrics;
    int decision_type;
    int auth_status;
    const char *auth_message;   /* static text */
    const char *status_message; /* static text */
} vorn_decision_result_t;

/* Decides for one request. The request may be none: then an ordinary request
 * without service name, X-Trace or custom values is decided. */
int vorn_tracing_decisions(const vorn_decision_request_t *request, vorn_decision_result_t *result);
const char *vorn_get_tracing_decisions_message(int code);
const char *vorn_get_tracing_decisions_auth_message(int code);

/* Counter export into the open "measurements" array of a metrics message.
 * Each appends one element per counter entry in use, keyed by the running
 * index, which it advances. Called in this order. */
int vorn_settings_append_request_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_token_bucket_exhaustion_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_trace_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_sample_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_through_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_through_ignored_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_triggered_count(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_sample_rate(vorn_bson_buffer *buffer, int *index);
int vorn_settings_append_sample_source(vorn_bson_buffer *buffer, int *index);

#ifdef __cplusplus
}
#endif

#endif /* VORN_DECISIONS_H */
