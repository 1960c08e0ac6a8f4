<?php

/**
 * Functions the extension gives scripts. corvatide_arginfo.h is generated
 * from this file (target corvatide_arginfo) and committed. Parameters that
 * take several kinds of values (an info array or object, a backtrace flag
 * or frames, one X-Trace or several) are mixed: the functions check them
 * and warn. A function that returns null for a bad argument says ?bool or
 * ?array. Untyped parameters, should one be needed, carry their types in the
 * docblock (@param mixed, @return mixed) so that the generator emits plain,
 * untyped argument information.
 *
 * @generate-function-entries
 */

/** The current trace context as X-Trace text; false when the request is not traced. */
function corvatide_get_context(): string|false {}

/** Continues the trace of an X-Trace text: now when tracing, at the next corvatide_start_trace() before any trace started. */
function corvatide_set_context(string $context): bool {}

/** Names the transaction of the active trace (at most 255 characters); this name wins over every other. */
function corvatide_set_transaction_name(string $name): bool {}

/**
 * Starts a trace with an entry event in $layer, continuing $xtrace when given.
 * Returns ["sample_rate" => int, "sample_source" => int], or null on bad arguments.
 */
function corvatide_start_trace(string $layer, string $xtrace = "", mixed $info = null, mixed $backtrace = null): ?array {}

/** Ends the trace started by corvatide_start_trace() with its exit event; false when it was not traced. */
function corvatide_end_trace(mixed $info = null, mixed $backtrace = null, mixed $edge = null, string $transaction_name = ""): ?bool {}

/** Whether this request's trace is sampled: events are being sent. */
function corvatide_is_tracing(): bool {}

/** Whether a trace has been started (by the request or by corvatide_start_trace()). */
function corvatide_trace_started(): bool {}

/** Waits up to $timeout milliseconds for the agent's first sampling settings. */
function corvatide_is_ready(int $timeout = 0): bool {}

/**
 * Sends one event labelled $label in $layer (an empty layer names none).
 * The older form corvatide_log(string $label, array $info, bool $backtrace) is deprecated.
 */
function corvatide_log(string $layer, mixed $label, mixed $info = null, mixed $backtrace = null, mixed $edge = null): ?bool {}

/** Sends the entry event of a span in $layer. */
function corvatide_log_entry(string $layer, mixed $info = null, mixed $backtrace = null): ?bool {}

/** Sends the exit event of a span in $layer. */
function corvatide_log_exit(string $layer, mixed $info = null, mixed $backtrace = null, mixed $edge = null): ?bool {}

/** Sends an "error" event with $message, classed by the PHP error type $code (E_WARNING, ...). */
function corvatide_log_error(string $layer, string $message, int $code, mixed $info = null, mixed $backtrace = null, mixed $edge = null): ?bool {}

/** Sends an "error" event for $exception, with its trace unless $backtrace is an array of its own. */
function corvatide_log_exception(string $layer, Exception $exception, mixed $info = null, mixed $backtrace = null, mixed $edge = null): ?bool {}

/** Records $value of the custom metric $name ($count observations). */
function corvatide_metric_summary(string $name, float $value, int $count = 1, bool $host_tag = false, string $service_name = "", ?array $tags = null): bool {}

/** Counts $count occurrences of the custom metric $name. */
function corvatide_metric_increment(string $name, int $count = 1, bool $host_tag = false, string $service_name = "", ?array $tags = null): bool {}

/** The 40 hexadecimal digits of the trace id, "-", and 1 when traced, else 0 (for log lines). */
function corvatide_get_log_trace_id(): string {}
