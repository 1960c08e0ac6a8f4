--TEST--
W3C trace context across a call: our traceparent and tracestate as OpenTelemetry's propagator reads them, and its headers continued by us
--SKIPIF--
<?php
require __DIR__ . '/../inc/http.inc';
http_skip_unless_curl();
if (!is_dir((string) getenv('W3C_PEER_MODULES'))) die('skip the W3C peer is not installed (npm)');
?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

function peer(string $mode, array $input): ?array
{
    $cmd = ['node', getenv('CORVATIDE_SOURCE_DIR') . '/tests/support/w3c_peer/peer.js', $mode, json_encode($input)];
    $proc = proc_open($cmd, [1 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    proc_close($proc);
    return json_decode($out, true);
}

// One traced request that continues the given headers and calls the echo
// server: its entry event and the trace headers it sent.
function call_through(string $base, array $server): array
{
    $code = "\$ch = curl_init('$base/echo'); curl_setopt(\$ch, CURLOPT_RETURNTRANSFER, true); echo curl_exec(\$ch);";
    $run = wrap_run($code, ['curl'], [], $server);
    $sent = http_echoed_headers($run['out']);
    $cURL = wrap_layer($run['events'], 'cURL');
    return ['entry' => $run['events'][0] ?? [], 'op' => substr($cURL[0]['X-Trace'] ?? '', 42, 16),
        'traceparent' => $sent['traceparent'][0] ?? '', 'tracestate' => $sent['tracestate'][0] ?? '', 'err' => $run['err']];
}

$trace_id = '4bf92f3577b34da6a3ce929d0e0e4736';
$parent_id = '00f067aa0ba902b7';

echo "-- the peer's headers, continued by us\n";
$headers = peer('inject', ['traceId' => $trace_id, 'spanId' => $parent_id, 'traceFlags' => 1,
    'traceState' => 'rojo=00f067aa0ba902b7,corvatide=1111111111111111-01,congo=t61rcWkgMzE']);
echo json_encode($headers), "\n";
$call = call_through($base, ['HTTP_TRACEPARENT' => $headers['traceparent'], 'HTTP_TRACESTATE' => $headers['tracestate']]);
echo $call['err'];
echo 'entry continues the trace: ', var_export(substr($call['entry']['X-Trace'], 2, 40) === strtoupper($trace_id) . '00000000', true),
    ', edge to the parent: ', var_export(($call['entry']['Edge'] ?? '') === strtoupper($parent_id), true), "\n";
echo 'sent traceparent: ', str_replace(strtolower($call['op']), '<our op>', $call['traceparent']), "\n";
echo 'sent tracestate: ', str_replace(strtolower($call['op']), '<our op>', $call['tracestate']), "\n";

echo "-- our headers, read by the peer\n";
$read = peer('extract', ['traceparent' => $call['traceparent'], 'tracestate' => $call['tracestate']]);
echo 'trace id ', var_export($read['traceId'] === $trace_id, true), ', span id is our op ',
    var_export($read['spanId'] === strtolower($call['op']), true), ', flags ', $read['traceFlags'], "\n";
echo 'trace state ', str_replace(strtolower($call['op']), '<our op>', $read['traceState']), "\n";

echo "-- an unsampled caller; 33 tracestate members\n";
$members = implode(',', array_map(fn ($i) => "k$i=v", range(1, 33)));
$call = call_through($base, ['HTTP_TRACEPARENT' => "00-$trace_id-$parent_id-00", 'HTTP_TRACESTATE' => $members]);
echo 'events ', count($call['entry']) ? 'sent' : 'none', ', sent ', preg_replace('/-[0-9a-f]{16}-/', '-<op>-', $call['traceparent']),
    ' / ', preg_replace('/=[0-9a-f]{16}-/', '=<op>-', $call['tracestate']), "\n";
$read = peer('extract', ['traceparent' => $call['traceparent'], 'tracestate' => $call['tracestate']]);
echo 'peer reads flags ', $read['traceFlags'], ', trace id ', var_export($read['traceId'] === $trace_id, true), "\n";
?>
--EXPECT--
-- the peer's headers, continued by us
{"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01","tracestate":"rojo=00f067aa0ba902b7,corvatide=1111111111111111-01,congo=t61rcWkgMzE"}
entry continues the trace: true, edge to the parent: true
sent traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-<our op>-01
sent tracestate: corvatide=<our op>-01,rojo=00f067aa0ba902b7,congo=t61rcWkgMzE
-- our headers, read by the peer
trace id true, span id is our op true, flags 1
trace state corvatide=<our op>-01,rojo=00f067aa0ba902b7,congo=t61rcWkgMzE
-- an unsampled caller; 33 tracestate members
events none, sent 00-4bf92f3577b34da6a3ce929d0e0e4736-<op>-00 / corvatide=<op>-00
peer reads flags 0, trace id true
