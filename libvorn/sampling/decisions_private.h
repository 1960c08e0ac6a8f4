/* The steps of a tracing decision, kept apart so that each can be checked on
 * its own. They share one state record that lives on the deciding thread's
 * stack for the length of one decision. */
#ifndef VORN_DECISIONS_PRIVATE_H
#define VORN_DECISIONS_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "vorn/bson.h"
#include "vorn/decisions.h"
#include "vorn/settings.h"

/* _vorn_tracing_decisions_check_xtrace: no usable incoming X-Trace. */
#define VORN_XTRACE_ABSENT (-99)

/* Effective flags that let any request be traced (and its metrics recorded). */
inline bool vorn_decision_flags_trace(uint16_t flags) {
    return (flags & (VORN_SETTINGS_FLAG_SAMPLE_START | VORN_SETTINGS_FLAG_SAMPLE_THROUGH_ALWAYS)) != 0;
}

struct vorn_decision_state_t {
    vorn_settings_cfg_t *cfg;      /* the process configuration (shared) */
    const vorn_settings_t *record; /* the settings record in use (a store slot) */
    vorn_layer_entry_t *entry;     /* the service's counter entry, or none */
    uint16_t flags;                /* effective flags after overrides */
    int verified;                  /* the trigger-trace signature matched */
};

/* Fills rate and source into `result`, and cfg, record, entry and flags into
 * `state`. Returns 0, or the status code that ends the decision. */
int _vorn_tracing_decisions_get_settings(const vorn_decision_request_t *request, vorn_decision_result_t *result,
                                         vorn_decision_state_t *state);

/* Returns the signature status and sets *verified when the signature matched.
 * `now` is the current time in seconds since the epoch. */
int _vorn_tracing_decisions_verify_signature(const vorn_decision_request_t *request, const vorn_settings_t *record,
                                             time_t now, int *verified);

/* 0 for a sampled X-Trace, -1 for an unsampled one, VORN_XTRACE_ABSENT when
 * there is none or it is refused. */
int _vorn_tracing_decisions_check_xtrace(const char *in_xtrace);

/* Trigger-trace decision: 0 sampled, -3 trigger tracing disabled, -4 no token. */
int _vorn_tracing_decisions_trigger_trace(vorn_decision_result_t *result, vorn_decision_state_t *state);

/* Ordinary decision for a new trace (xtrace VORN_XTRACE_ABSENT) or a
 * continued sampled one (xtrace 0). Sets result->sampled. */
void _vorn_tracing_decisions_roll_dice(vorn_decision_result_t *result, vorn_decision_state_t *state, int xtrace);

/* One draw against `rate` millionths: 1 = sample. */
int _vorn_should_sample(int rate);

/* Which of the nine counters of a counter entry, by byte offset. */
int vorn_settings_append_count(vorn_bson_buffer *buffer, const char *name, size_t counter, int *index, int reset);

#endif
