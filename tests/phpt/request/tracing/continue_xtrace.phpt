--TEST--
Incoming X-Trace: a sampled one is continued, an unsampled one gives no events, anything unparsable starts a new trace
--FILE--
<?php
require __DIR__ . '/request.inc';

function describe(array $run, string $incoming): string
{
    if ($run['err'] !== '') {
        return 'stderr: ' . $run['err'];
    }
    if (!$run['events']) {
        return 'no events';
    }
    [$entry, $exit] = $run['events'];
    $task = xtrace_task($entry['X-Trace']);
    $same = $task === xtrace_task($exit['X-Trace']) ? '' : ' (exit in another task!)';
    if ($incoming !== '' && $task === xtrace_task($incoming)) {
        $edge = ($entry['Edge'] ?? '') === xtrace_op($incoming) ? 'edge to caller' : 'no edge to caller';
        return labels($run['events']) . ", continued, $edge$same";
    }
    $edge = isset($entry['Edge']) ? 'entry has an edge' : 'entry without edge';
    return labels($run['events']) . ", new trace, $edge$same";
}

$cases = [
    'sampled' => caller_xtrace('01'),
    'unsampled' => caller_xtrace('00'),
    'lower case' => strtolower(caller_xtrace('01')),
    'too short' => substr(caller_xtrace(), 0, 58),
    'version 1' => '1B' . substr(caller_xtrace(), 2),
    '10 KB' => str_repeat('2B', 5120),
    'binary bytes' => "2B\xff\xfe\x01" . str_repeat('A', 55),
];
foreach ($cases as $name => $xtrace) {
    echo str_pad($name, 14), describe(request_run(['HTTP_X_TRACE' => $xtrace]), $xtrace), "\n";
}

// "corvatide.xtrace" stands in for a missing header, never for a present one.
$ini = caller_xtrace();
echo str_pad('ini', 14), describe(request_run([], ['corvatide.xtrace' => $ini]), $ini), "\n";
$header = '2B' . str_repeat('B2', 20) . '0102030405060708' . '01';
echo str_pad('header + ini', 14), describe(request_run(['HTTP_X_TRACE' => $header], ['corvatide.xtrace' => $ini]), $header), "\n";
?>
--EXPECT--
sampled       entry,exit, continued, edge to caller
unsampled     no events
lower case    entry,exit, new trace, entry without edge
too short     entry,exit, new trace, entry without edge
version 1     entry,exit, new trace, entry without edge
10 KB         entry,exit, new trace, entry without edge
binary bytes  entry,exit, new trace, entry without edge
ini           entry,exit, continued, edge to caller
header + ini  entry,exit, continued, edge to caller
