/* Timing helpers: a monotonic microsecond clock for span durations and a
 * blocking microsecond wait for the profiler's clock. */
#ifndef VORN_TIMING_H
#define VORN_TIMING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Both read the monotonic clock in microseconds; a span's duration is
 * vorn_span_stop() - vorn_span_start(). */
long vorn_span_start(void);
long vorn_span_stop(void);

/* Blocks the calling thread for at least `microseconds` (none when below 1). */
void vorn_timer_tool_wait(long microseconds);

#ifdef __cplusplus
}

void timerToolWait(long microseconds);
#endif

#endif /* VORN_TIMING_H */
