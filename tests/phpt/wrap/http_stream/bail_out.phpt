--TEST--
HTTP streams: a fatal error in an open's notification callback leaves the script's header option as it was for the shutdown functions that open streams with the same context
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
$fail = true;
$notify = function ($code) use (&$fail) {
    if ($code === STREAM_NOTIFY_CONNECT && $fail) {
        $fail = false;
        trigger_error("stopped", E_USER_ERROR);
    }
};
$context = stream_context_create(['http' => ['header' => 'Accept: script']], ['notification' => $notify]);
register_shutdown_function(function () use ($context, $base) {
    echo json_encode(stream_context_get_options($context)['http']), "\n";
    $headers = http_echoed_headers(file_get_contents("$base/echo?after", false, $context));
    echo 'x-trace: ', count($headers['x-trace']), ' accept=', implode('|', $headers['accept']), "\n";
});
file_get_contents("$base/echo?fails", false, $context);
PHP;

$run = wrap_run($code, []);
echo preg_replace('/^PHP Fatal error.*\n|^Fatal error.*\n|^Stack trace.*\n|^#\d.*\n|^\s*thrown in.*\n/m', '', $run['out']);
?>
--EXPECT--
{"header":"Accept: script"}
x-trace: 1 accept=script
