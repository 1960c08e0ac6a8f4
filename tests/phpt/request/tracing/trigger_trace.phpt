--TEST--
Trigger-trace requests: unsigned, signed, badly signed, stale, disabled; options reach the entry event
--FILE--
<?php
require __DIR__ . '/request.inc';

function trigger(string $options, ?string $signature = null, array $ini = [], array $more = []): string
{
    $server = ['HTTP_X_TRACE_OPTIONS' => $options] + $more;
    if ($signature !== null) {
        $server['HTTP_X_TRACE_OPTIONS_SIGNATURE'] = $signature;
    }
    $run = request_run($server, $ini);
    if ($run['err'] !== '') {
        return 'stderr: ' . $run['err'];
    }
    if (!$run['events']) {
        return 'not traced';
    }
    $entry = $run['events'][0];
    $keys = array_diff(array_keys($entry), ['_V', 'X-Trace', 'Label', 'Layer', 'Memory-Used', 'Memory-Used-Real',
        'Memory-Peak', 'Memory-Peak-Real', 'URL', 'TID', 'Timestamp_u', 'Hostname', 'Edge']);
    $shown = [];
    foreach ($keys as $key) {
        $shown[] = "$key=" . json_encode($entry[$key]);
    }
    return 'traced: ' . implode(' ', $shown);
}

$sign = fn (string $options, string $key = REQUEST_SIGNATURE_KEY) => hash_hmac('sha1', $options, $key);
$now = time();
$signed = "trigger-trace;ts=$now;custom-x=1";
$stale = 'trigger-trace;ts=' . ($now - 301) . ';custom-x=1';

echo "unsigned       ", trigger('trigger-trace'), "\n";
echo "signed         ", trigger($signed, $sign($signed)), "\n";
echo "wrong key      ", trigger($signed, $sign($signed, 'not-the-key')), "\n";
echo "other options  ", trigger($signed, $sign($signed . ';')), "\n";
echo "stale          ", trigger($stale, $sign($stale)), "\n";
echo "custom key     ", trigger($signed, $sign($signed, 'k2'), [], ['CORVATIDE_LOCAL_SIGNATURE_KEY' => 'k2']), "\n";
echo "disabled       ", trigger('trigger-trace', null, ['corvatide.trigger_tracing' => 'disabled']), "\n";
// A sampled caller decides by its own X-Trace: an ordinary continued trace.
echo "with X-Trace   ", trigger('trigger-trace', null, [], ['HTTP_X_TRACE' => caller_xtrace()]), "\n";
echo "not requested  ", trigger('custom-only'), "\n";
echo "parsed         ", trigger("trigger-trace; custom-a =  x \t;unknown;ts=12;pd-keys= k1 ;custom-b;trigger-trace=1"), "\n";
echo "repeated       ", trigger('custom-a=1;pd-keys=p1;custom-a=2;pd-keys=p2;;;=custom-c'), "\n";
?>
--EXPECT--
unsigned       traced: SampleSource=0 SampleRate=0 TriggeredTrace=true
signed         traced: SampleSource=0 SampleRate=0 TriggeredTrace=true custom-x="1"
wrong key      not traced
other options  not traced
stale          not traced
custom key     traced: SampleSource=0 SampleRate=0 TriggeredTrace=true custom-x="1"
disabled       not traced
with X-Trace   traced: SampleSource=6 SampleRate=1000000
not requested  traced: SampleSource=6 SampleRate=1000000 custom-only=""
parsed         traced: SampleSource=0 SampleRate=0 TriggeredTrace=true PDKeys="k1" custom-a="x" custom-b=""
repeated       traced: SampleSource=6 SampleRate=1000000 PDKeys="p2" custom-a="2"
