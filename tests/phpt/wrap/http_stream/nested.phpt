--TEST--
HTTP streams: an open made while another open of the same context runs (from its notification callback) carries its own trace headers beside the script's, and both leave the script's option as it was
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
$inner = null;
$notify = function ($code) use (&$inner, &$context, $base) {
    if ($code === STREAM_NOTIFY_CONNECT && $inner === null) {
        $inner = '';
        $inner = file_get_contents("$base/echo?inner", false, $context);
    }
};
$context = stream_context_create(['http' => ['header' => 'Accept: script']], ['notification' => $notify]);
$outer = file_get_contents("$base/echo?outer", false, $context);
foreach (['outer' => $outer, 'inner' => $inner] as $name => $answer) {
    $headers = http_echoed_headers($answer);
    echo "$name: ", json_encode($headers['x-trace']), ' accept=', implode('|', $headers['accept']), "\n";
}
echo json_encode(stream_context_get_options($context)), "\n";
PHP;

$run = wrap_run($code, []);
$entries = array_values(array_filter(wrap_layer($run['events'], 'php_http'), fn ($e) => $e['Label'] === 'entry'));
// Each request carries the X-Trace of its own entry event.
echo strtr($run['out'], [json_encode([$entries[0]['X-Trace']]) => 'outer entry', json_encode([$entries[1]['X-Trace']]) => 'inner entry']);
echo $run['err'];
?>
--EXPECT--
outer: outer entry accept=script
inner: inner entry accept=script
{"http":{"header":"Accept: script"}}
