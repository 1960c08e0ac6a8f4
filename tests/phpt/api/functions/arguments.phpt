--TEST--
Userland API: what each function returns and warns for bad arguments and in each state (not started, traced, untraced)
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// Each call runs in the state named before it; its return and messages are printed.
$code = <<<'PHP'
$valid = '2B' . str_repeat('0A', 20) . str_repeat('0B', 8) . '01';
$calls = [
    'not started' => [
        fn () => corvatide_get_context(),
        fn () => corvatide_set_transaction_name('t'),
        fn () => corvatide_log('layer', 'label'),
        fn () => corvatide_log_entry('layer'),
        fn () => corvatide_log_error('layer', 'm', E_WARNING),
        fn () => corvatide_log_exception('layer', new Exception('e')),
        fn () => corvatide_end_trace(null, null, null, 'named anyway'),
        fn () => corvatide_set_context('not an x-trace'),
        fn () => corvatide_set_context($valid),
        fn () => [corvatide_trace_started(), corvatide_is_tracing()],
        fn () => corvatide_start_trace(''),
    ],
    'traced' => [
        fn () => corvatide_start_trace('job', '', 'info as text'),
        fn () => corvatide_start_trace('job', '', null, 42),
        fn () => is_array(corvatide_start_trace('job')),
        fn () => corvatide_log('layer', ''),
        fn () => corvatide_log('', 'label without layer'),
        fn () => corvatide_log('layer', 'l', 1.5),
        fn () => corvatide_log('layer', 'l', ['Label' => 1, 'Layer' => 2, 'Edge' => 3, 'Timestamp' => 4, 'Timestamp_u' => 5, 'ok' => 6]),
        fn () => corvatide_log('layer', 'l', null, 'yes'),
        fn () => corvatide_log('layer', 'l', null, null, 12),
        fn () => corvatide_log('layer', 'l', null, null, ['bad', '2B00', substr($GLOBALS['valid'], 0, 59)]),
        fn () => corvatide_log('layer', 'l', ['o' => new stdClass]),
        fn () => corvatide_log('label', ['deprecated' => 'form'], false),
        fn () => corvatide_log_entry(''),
        fn () => corvatide_log_exit('', null, null, 'x'),
        fn () => corvatide_log_error('', 'm', 2),
        fn () => corvatide_log_error('layer', 'm', 2, 'text'),
        fn () => corvatide_log_exception('', new Exception('e')),
        fn () => corvatide_log_exception('layer', new stdClass),
        fn () => corvatide_set_transaction_name(''),
        fn () => corvatide_set_context('2Bshort'),
        fn () => corvatide_metric_summary('', 1.0),
        fn () => corvatide_metric_increment(''),
        fn () => corvatide_metric_increment('m', 1, false, '', ['k' => []]),
        fn () => corvatide_is_ready(-1),
        fn () => strlen(corvatide_get_log_trace_id()) . ' ' . substr(corvatide_get_log_trace_id(), -2),
        fn () => [is_array(corvatide_start_trace('second job')), corvatide_is_tracing()],
        fn () => corvatide_end_trace(null, null, 'not an x-trace'),
    ],
    'untraced' => [
        fn () => corvatide_set_context('2B' . str_repeat('0C', 28) . '00'),
        fn () => corvatide_start_trace('job'),
        fn () => [corvatide_trace_started(), corvatide_is_tracing()],
        fn () => corvatide_get_context(),
        fn () => corvatide_log('layer', 'label'),
        fn () => corvatide_log_error('layer', 'm', E_WARNING),
        fn () => corvatide_set_context($valid),
        fn () => substr(corvatide_get_log_trace_id(), -2),
        fn () => corvatide_end_trace(null, null, null, 'kept'),
        fn () => corvatide_trace_started(),
    ],
];
set_error_handler(function ($type, $message) { echo "    [$type] $message\n"; return true; });
foreach ($calls as $state => $list) {
    echo "$state:\n";
    foreach ($list as $call) {
        $source = file(__FILE__)[(new ReflectionFunction($call))->getStartLine() - 1];
        echo '  ', trim(preg_replace('/^\s*fn \(\) => |,\s*$/', '', $source)), "\n";
        try {
            $result = $call();
            echo '    = ', json_encode($result), "\n";
        } catch (Throwable $e) {
            echo '    ', get_class($e), ': ', $e->getMessage(), "\n";
        }
    }
}
PHP;
$run = wrap_run($code, [], ['corvatide.use_custom_start_trace' => 1]);
echo $run['out'], $run['err'];
?>
--EXPECT--
not started:
  corvatide_get_context()
    [2] Tracing has not yet been started, call corvatide_start_trace()
    = false
  corvatide_set_transaction_name('t')
    [2] Transaction name can only be set for active traces
    = false
  corvatide_log('layer', 'label')
    [2] Tracing has not yet been started, call corvatide_start_trace()
    = false
  corvatide_log_entry('layer')
    [2] Tracing has not yet been started, call corvatide_start_trace()
    = false
  corvatide_log_error('layer', 'm', E_WARNING)
    [2] Tracing has not yet been started, call corvatide_start_trace()
    = false
  corvatide_log_exception('layer', new Exception('e'))
    [2] Tracing has not yet been started, call corvatide_start_trace()
    = false
  corvatide_end_trace(null, null, null, 'named anyway')
    [2] Tracing has not yet been started, call corvatide_start_trace()
    = false
  corvatide_set_context('not an x-trace')
    [2] Context not an x-trace is not valid and cannot be set
    = false
  corvatide_set_context($valid)
    = true
  [corvatide_trace_started(), corvatide_is_tracing()]
    = [false,false]
  corvatide_start_trace('')
    [2] corvatide_start_trace() expects label and layer names to not be empty strings
    = null
traced:
  corvatide_start_trace('job', '', 'info as text')
    [8] Either use_custom_start_trace is off or corvatide_start_trace was previously called, may start a new trace
    [2] corvatide_start_trace() expects info to be an array or object
    = null
  corvatide_start_trace('job', '', null, 42)
    [8] Either use_custom_start_trace is off or corvatide_start_trace was previously called, may start a new trace
    [2] corvatide_start_trace() expects backtrace to be an array or object with backtrace information to serialize
    = null
  is_array(corvatide_start_trace('job'))
    [8] Either use_custom_start_trace is off or corvatide_start_trace was previously called, may start a new trace
    = true
  corvatide_log('layer', '')
    [2] corvatide_log() expects label names to not be empty strings
    = null
  corvatide_log('', 'label without layer')
    = true
  corvatide_log('layer', 'l', 1.5)
    [2] corvatide_log() expects info to be an array or object
    = null
  corvatide_log('layer', 'l', ['Label' => 1, 'Layer' => 2, 'Edge' => 3, 'Timestamp' => 4, 'Timestamp_u' => 5, 'ok' => 6])
    [2] corvatide_log() info contains the reserved key name Label and will not be sent
    [2] corvatide_log() info contains the reserved key name Layer and will not be sent
    [2] corvatide_log() info contains the reserved key name Edge and will not be sent
    [2] corvatide_log() info contains the reserved key name Timestamp and will not be sent
    [2] corvatide_log() info contains the reserved key name Timestamp_u and will not be sent
    = true
  corvatide_log('layer', 'l', null, 'yes')
    [2] corvatide_log() expects backtrace to be an array or object with backtrace information to serialize
    = null
  corvatide_log('layer', 'l', null, null, 12)
    [2] corvatide_log() expects edge to be a string, an array or an object
    = null
  corvatide_log('layer', 'l', null, null, ['bad', '2B00', substr($GLOBALS['valid'], 0, 59)])
    [2] corvatide_log() xtrace bad passed in is invalid
    [2] corvatide_log() xtrace 2B00 passed in is invalid
    [2] corvatide_log() xtrace 2B0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0B0B0B0B0B0B0B0B0 passed in is invalid
    = true
  corvatide_log('layer', 'l', ['o' => new stdClass])
    Error: Object of class stdClass could not be converted to string
  corvatide_log('label', ['deprecated' => 'form'], false)
    [8192] corvatide_log(): This function signature is deprecated, please use corvatide_log(string layer, string label[, mixed info = null, mixed backtrace = null, mixed edge = null])
    = true
  corvatide_log_entry('')
    [2] corvatide_log_entry() expects layer name to not be an empty string
    = null
  corvatide_log_exit('', null, null, 'x')
    [2] corvatide_log_exit() expects layer name to not be an empty string
    = null
  corvatide_log_error('', 'm', 2)
    [2] corvatide_log_error() expects layer name to not be an empty string
    = null
  corvatide_log_error('layer', 'm', 2, 'text')
    [2] corvatide_log_error() expects info to be an array or object
    = null
  corvatide_log_exception('', new Exception('e'))
    [2] corvatide_log_exception() expects layer name to not be an empty string
    = null
  corvatide_log_exception('layer', new stdClass)
    TypeError: corvatide_log_exception(): Argument #2 ($exception) must be of type Exception, stdClass given
  corvatide_set_transaction_name('')
    [2] Transaction name cannot be empty
    = false
  corvatide_set_context('2Bshort')
    [2] Context 2Bshort is not valid and cannot be set
    = false
  corvatide_metric_summary('', 1.0)
    [2] corvatide_metric_summary() expects name to not be an empty string
    = false
  corvatide_metric_increment('')
    [2] corvatide_metric_increment() expects name to not be an empty string
    = false
  corvatide_metric_increment('m', 1, false, '', ['k' => []])
    [2] Array to string conversion
    = false
  corvatide_is_ready(-1)
    = true
  strlen(corvatide_get_log_trace_id()) . ' ' . substr(corvatide_get_log_trace_id(), -2)
    = "42 -1"
  [is_array(corvatide_start_trace('second job')), corvatide_is_tracing()]
    [2] A trace was already active, corvatide_start_trace ending previous trace and may start a new trace
    = [true,true]
  corvatide_end_trace(null, null, 'not an x-trace')
    [2] corvatide_end_trace() xtrace not an x-trace passed in is invalid
    = true
untraced:
  corvatide_set_context('2B' . str_repeat('0C', 28) . '00')
    = true
  corvatide_start_trace('job')
    = {"sample_rate":1000000,"sample_source":6}
  [corvatide_trace_started(), corvatide_is_tracing()]
    = [true,false]
  corvatide_get_context()
    = false
  corvatide_log('layer', 'label')
    = false
  corvatide_log_error('layer', 'm', E_WARNING)
    = false
  corvatide_set_context($valid)
    = false
  substr(corvatide_get_log_trace_id(), -2)
    = "-0"
  corvatide_end_trace(null, null, null, 'kept')
    = false
  corvatide_trace_started()
    = false