--TEST--
Incoming W3C traceparent: continued when no valid X-Trace comes with it; a valid X-Trace wins; invalid values start a new trace
--FILE--
<?php
require __DIR__ . '/request.inc';

const TRACE_ID = '0af7651916cd43dd8448eb211c80319c';
const PARENT_ID = 'b7ad6b7169203331';

function traceparent(string $flags = '01', string $version = '00'): string
{
    return "$version-" . TRACE_ID . '-' . PARENT_ID . "-$flags";
}

function describe(array $run): string
{
    if ($run['err'] !== '') {
        return 'stderr: ' . $run['err'];
    }
    if (!$run['events']) {
        return 'no events';
    }
    $entry = $run['events'][0];
    $task = xtrace_task($entry['X-Trace']);
    if ($task === strtoupper(TRACE_ID) . '00000000') {
        $edge = ($entry['Edge'] ?? '') === strtoupper(PARENT_ID) ? 'edge to the parent' : 'no edge to the parent';
        return labels($run['events']) . ", traceparent's trace, $edge";
    }
    if ($task === xtrace_task(caller_xtrace())) {
        return labels($run['events']) . ", X-Trace's trace";
    }
    return labels($run['events']) . ', new trace, ' . (isset($entry['Edge']) ? 'with an edge' : 'no edge');
}

$cases = [
    'sampled' => ['HTTP_TRACEPARENT' => traceparent()],
    'unsampled' => ['HTTP_TRACEPARENT' => traceparent('00')],
    'later version' => ['HTTP_TRACEPARENT' => traceparent('01', '01') . '-more'],
    'version ff' => ['HTTP_TRACEPARENT' => traceparent('01', 'ff')],
    'upper case' => ['HTTP_TRACEPARENT' => strtoupper(traceparent())],
    'zero trace id' => ['HTTP_TRACEPARENT' => '00-' . str_repeat('0', 32) . '-' . PARENT_ID . '-01'],
    'x-trace wins' => ['HTTP_X_TRACE' => caller_xtrace(), 'HTTP_TRACEPARENT' => traceparent()],
    'bad x-trace' => ['HTTP_X_TRACE' => 'nonsense', 'HTTP_TRACEPARENT' => traceparent()],
    'unsampled x-trace' => ['HTTP_X_TRACE' => caller_xtrace('00'), 'HTTP_TRACEPARENT' => traceparent()],
];
foreach ($cases as $name => $server) {
    echo str_pad($name, 18), describe(request_run($server)), "\n";
}
// An X-Trace given by the INI settings hides the header's traceparent.
echo str_pad('ini x-trace', 18),
    describe(request_run(['HTTP_TRACEPARENT' => traceparent()], ['corvatide.xtrace' => caller_xtrace()])), "\n";
?>
--EXPECT--
sampled           entry,exit, traceparent's trace, edge to the parent
unsampled         no events
later version     entry,exit, traceparent's trace, edge to the parent
version ff        entry,exit, new trace, no edge
upper case        entry,exit, new trace, no edge
zero trace id     entry,exit, new trace, no edge
x-trace wins      entry,exit, X-Trace's trace
bad x-trace       entry,exit, traceparent's trace, edge to the parent
unsampled x-trace no events
ini x-trace       entry,exit, X-Trace's trace
