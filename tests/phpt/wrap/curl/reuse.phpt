--TEST--
curl handles used again: every transfer carries the trace headers once, for its own context, beside the script's headers as they are at that moment (changed, reset, copied, set as an array or with curl_setopt_array, with lines curl converts itself); the script's header array stays its own
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
final class Line { public function __toString(): string { return 'X-Line: stringable'; } }
function send($ch): string {
    static $previous = null;
    $answer = curl_exec($ch);
    $h = http_echoed_headers($answer);
    $xtrace = $h['x-trace'][0] ?? '';
    $again = $xtrace === $previous ? 'same' : 'new';
    $previous = $xtrace;
    return sprintf('%s accept=%s line=%s x-trace %s', http_trace_headers($answer), implode('|', $h['accept'] ?? ['-']),
        implode('|', $h['x-line'] ?? ['-']), $again);
}
$cases = [
    'unchanged' => function ($ch) { curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: one']); return [0, 1]; },
    'changed' => function ($ch) {
        curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: one']);
        return [0, fn () => curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: two'])];
    },
    'setopt_array' => function ($ch) {
        curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: one']);
        return [0, fn () => curl_setopt_array($ch, [CURLOPT_HTTPHEADER => ['Accept: array']])];
    },
    'reset' => function ($ch) use ($base) {
        curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: one']);
        return [0, function () use ($ch, $base) {
            curl_reset($ch);
            curl_setopt_array($ch, [CURLOPT_URL => "$base/echo", CURLOPT_RETURNTRANSFER => true]);
        }];
    },
    'no headers' => fn ($ch) => [0, 1],
    'converted lines' => function ($ch) { curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: one', new Line()]); return [0, 1]; },
    'own x-trace' => function ($ch) {
        curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Trace: 2B' . str_repeat('0', 58), 'Accept: own']);
        return [0, 1];
    },
];
foreach ($cases as $name => $prepare) {
    $ch = curl_init("$base/echo");
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    [, $between] = $prepare($ch);
    echo str_pad($name, 16), ' 1: ', send($ch), "\n";
    if ($between instanceof Closure) $between();
    echo str_pad('', 16), ' 2: ', send($ch), "\n";
}
// A copy made after a transfer sends what the original would.
$ch = curl_init("$base/echo");
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: copied']);
send($ch);
echo str_pad('copy', 16), ' 1: ', send(curl_copy_handle($ch)), "\n";
// The script's arrays, a variable and a literal, are not touched.
$headers = ['Accept: variable'];
$ch = curl_init("$base/echo");
curl_setopt($ch, CURLOPT_HTTPHEADER, $headers);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: literal']);
echo json_encode([$headers, ['Accept: literal']]), "\n";
// A header callback set between two traced transfers sees the second's lines.
$ch = curl_init("$base/echo");
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
send($ch);
$lines = 0;
curl_setopt($ch, CURLOPT_HEADERFUNCTION, function ($h, $line) use (&$lines) { $lines++; return strlen($line); });
send($ch);
echo "callback saw $lines lines\n";
PHP;

foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => HTTP_UNSAMPLED]] as $name => $env) {
    echo "-- $name\n";
    $run = wrap_run($code, ['curl'], [], $env);
    echo $run['out'], $run['err'];
    echo 'exit events: ', count(array_filter(wrap_layer($run['events'], 'cURL'), fn ($e) => $e['Label'] === 'exit')), "\n";
}
?>
--EXPECT--
-- traced
unchanged        1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=- x-trace new
changed          1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=two line=- x-trace new
setopt_array     1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=array line=- x-trace new
reset            1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=*/* line=- x-trace new
no headers       1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=*/* line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=*/* line=- x-trace new
converted lines  1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=stringable x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one line=stringable x-trace new
own x-trace      1: x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=own line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=own line=- x-trace same
copy             1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=copied line=- x-trace new
[["Accept: variable"],["Accept: literal"]]
callback saw 4 lines
exit events: 18
-- untraced
unchanged        1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=- x-trace same
changed          1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=- x-trace same
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=two line=- x-trace same
setopt_array     1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=- x-trace same
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=array line=- x-trace same
reset            1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=- x-trace same
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=*/* line=- x-trace same
no headers       1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=*/* line=- x-trace same
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=*/* line=- x-trace same
converted lines  1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=stringable x-trace same
                 2: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=one line=stringable x-trace same
own x-trace      1: x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=own line=- x-trace new
                 2: x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=own line=- x-trace same
copy             1: x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=copied line=- x-trace same
[["Accept: variable"],["Accept: literal"]]
callback saw 4 lines
exit events: 0
