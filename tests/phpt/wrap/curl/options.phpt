--TEST--
curl options the script sets: methods, curl_setopt_array, refused values, curl_copy_handle, curl_reset; a handle freed without curl_close leaves nothing behind
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
function show(string $name, $ch) {
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    $answer = json_decode(curl_exec($ch), true);
    $h = http_echoed_headers(json_encode($answer));
    printf("%-16s sent %-6s accept=%s %s\n", $name, $answer['method'], implode('|', $h['accept'] ?? ['-']),
        http_trace_headers(json_encode($answer)));
}
$cases = [
    'post true' => [CURLOPT_POST => true, CURLOPT_POSTFIELDS => ''],
    'post 1' => [CURLOPT_POST => 1],
    'postfields' => [CURLOPT_POSTFIELDS => 'a=1'],
    'post then get' => [CURLOPT_POSTFIELDS => 'a=1', CURLOPT_HTTPGET => true],
    'custom put' => [CURLOPT_CUSTOMREQUEST => 'PUT', CURLOPT_POSTFIELDS => 'x'],
    'nobody' => [CURLOPT_NOBODY => true],
];
foreach ($cases as $name => $options) {
    $ch = curl_init("$base/echo");
    foreach ($options as $option => $value) curl_setopt($ch, $option, $value);
    if ($name === 'nobody') {
        curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
        curl_exec($ch);
        printf("%-16s status %d\n", $name, curl_getinfo($ch, CURLINFO_HTTP_CODE));
        continue;
    }
    show($name, $ch);
}
// setopt_array, string keys skipped as curl skips them.
$ch = curl_init("$base/echo");
curl_setopt_array($ch, [CURLOPT_HTTPHEADER => ['Accept: a/b'], CURLOPT_CUSTOMREQUEST => 'DELETE']);
show('setopt_array', $ch);
// A value curl refuses is not taken for the script's headers.
$ch = curl_init("$base/echo");
curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: kept']);
try {
    curl_setopt($ch, CURLOPT_HTTPHEADER, new ArrayObject(['Accept: refused']));
} catch (TypeError $e) {
    echo get_class($e), "\n";
}
show('refused', $ch);
// The copy keeps headers and method; reset forgets them on the original.
$ch = curl_init("$base/echo");
curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: copied']);
curl_setopt($ch, CURLOPT_CUSTOMREQUEST, 'PATCH');
$copy = curl_copy_handle($ch);
show('copy', $copy);
curl_reset($ch);
curl_setopt($ch, CURLOPT_URL, "$base/echo");
show('reset', $ch);
// The same handle twice: one set of trace headers each time.
show('again', $copy);
// Handles dropped without curl_close; new ones (same object numbers) start clean.
for ($i = 0; $i < 3; $i++) {
    $ch = curl_init("$base/echo");
    if ($i === 0) {
        curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: first only']);
        curl_setopt($ch, CURLOPT_CUSTOMREQUEST, 'OPTIONS');
    }
    show("fresh $i", $ch);
    unset($ch);
}
PHP;

$run = wrap_run($code, ['curl']);
echo $run['out'], $run['err'];
foreach (wrap_layer($run['events'], 'cURL') as $event) {
    if ($event['Label'] === 'exit') echo $event['HTTPMethod'], ' ';
}
echo "\n";
var_dump(wrap_edges_pair_up($run['events'], 'cURL'));
?>
--EXPECT--
post true        sent POST   accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
post 1           sent POST   accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
postfields       sent POST   accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
post then get    sent GET    accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
custom put       sent PUT    accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
nobody           status 200
setopt_array     sent DELETE accept=a/b x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
TypeError
refused          sent GET    accept=kept x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
copy             sent PATCH  accept=copied x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
reset            sent GET    accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
again            sent PATCH  accept=copied x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
fresh 0          sent OPTIONS accept=first only x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
fresh 1          sent GET    accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
fresh 2          sent GET    accept=*/* x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01
POST POST POST GET PUT HEAD DELETE GET PATCH GET PATCH OPTIONS GET GET 
bool(true)
