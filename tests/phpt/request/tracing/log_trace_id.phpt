--TEST--
Log trace id: the task id's 40 digits, "-" and the sampled digit, also when the caller's X-Trace has a shorter task id
--FILE--
<?php
require __DIR__ . '/request.inc';

$cases = [
    'standard' => caller_xtrace('01'),
    'unsampled' => caller_xtrace('00'),
    '4-byte task id' => '2001020304AABBCCDD01',
];
foreach ($cases as $name => $xtrace) {
    $run = request_run(['HTTP_X_TRACE' => $xtrace], [], 'echo corvatide_get_log_trace_id();');
    echo str_pad($name, 16), $run['out'], $run['err'], "\n";
}
?>
--EXPECT--
standard        A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1-1
unsampled       A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1-0
4-byte task id  0102030400000000000000000000000000000000-1
