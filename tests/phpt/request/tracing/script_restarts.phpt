--TEST--
A script restarts the trace its request started itself: the request's layer and each layer the script names go to their own events, traced or not, and the request ends cleanly
--FILE--
<?php
require __DIR__ . '/request.inc';

$cases = [
    'traced, once' => [[], [], "corvatide_start_trace('job');"],
    'traced, twice' => [[], [], "corvatide_start_trace('job'); corvatide_end_trace(); corvatide_start_trace('again');"],
    'traced, ended by script' => [[], [], "corvatide_start_trace('job'); corvatide_end_trace();"],
    'unsampled caller' => [['HTTP_X_TRACE' => caller_xtrace('00')], [], "corvatide_start_trace('job');"],
    'tracing never' => [[], ['corvatide.tracing' => 'never'], "corvatide_start_trace('job'); corvatide_end_trace(); corvatide_start_trace('again');"],
];
foreach ($cases as $name => [$server, $ini, $code]) {
    $run = request_run($server, $ini + ['display_errors' => 0], $code . " echo 'done';");
    $events = implode(' ', array_map(fn ($e) => $e['Layer'] . ':' . $e['Label'], $run['events']));
    echo str_pad($name, 24), $run['out'] . $run['err'], ' [', $events ?: 'no events', "]\n";
}
?>
--EXPECT--
traced, once            done [PHP:entry PHP:error PHP:exit job:entry job:exit]
traced, twice           done [PHP:entry PHP:error PHP:exit job:entry job:exit again:entry again:exit]
traced, ended by script done [PHP:entry PHP:error PHP:exit job:entry job:exit]
unsampled caller        done [no events]
tracing never           done [no events]
