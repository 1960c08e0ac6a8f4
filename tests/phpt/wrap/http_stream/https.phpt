--TEST--
HTTPS streams: file_get_contents and fopen on https URLs carry the trace headers and become php_http spans as http URLs do; a refused certificate ends the span without a status
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; if (!https_echo()) die('skip needs the HTTPS echo server (ctest starts it: SERVERS)'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
[$base] = https_echo();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n" . <<<'PHP'
[$base, $ssl] = https_echo();
function show(string $name, $answer) {
    $h = http_echoed_headers((string) $answer);
    printf("%-14s %s accept=%s\n", $name, http_trace_headers((string) $answer), implode('|', $h['accept'] ?? ['-']));
}
show('ssl only', file_get_contents("$base/echo?answer=same", false, stream_context_create(['ssl' => $ssl])));
$literal = stream_context_create(['ssl' => $ssl, 'http' => ['header' => ['Accept: tls/array']]]);
show('array header', file_get_contents("$base/echo", false, $literal));
echo '  kept: ', json_encode(stream_context_get_options($literal)['http']), "\n";
$string = stream_context_create(['ssl' => $ssl, 'http' => ['header' => "Accept: tls/string\r\n", 'method' => 'PUT']]);
show('string header', file_get_contents("$base/echo", false, $string));
echo '  kept: ', json_encode(stream_context_get_options($string)['http']), "\n";
$fp = fopen("$base/status/500", 'r', false, stream_context_create(['ssl' => $ssl, 'http' => ['ignore_errors' => true]]));
echo 'fopen 500      ', http_trace_headers(stream_get_contents($fp)), ' ', $http_response_header[0], "\n";
fclose($fp);
// The test CA is not among the system's: the handshake fails, nothing is sent.
echo 'untrusted      ', var_export(@file_get_contents("$base/echo"), true), "\n";
PHP;

foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => HTTP_UNSAMPLED]] as $name => $env) {
    echo "-- $name\n";
    $run = wrap_run($code, [], [], $env);
    echo $run['out'], $run['err'];
    echo http_spans($run['events'], 'php_http', str_replace('https://', 'http://', $base));
    echo 'edges to the callee: ', http_callee_edges($run, 'php_http'), "\n";
}
?>
--EXPECT--
-- traced
ssl only       x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=-
array header   x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=tls/array
  kept: {"header":["Accept: tls\/array"]}
string header  x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=tls/string
  kept: {"header":"Accept: tls\/string\r\n","method":"PUT"}
fopen 500      x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 HTTP/1.1 500 Answer
untrusted      false
entry IsService=1 RemoteController="php_http_stream" RemoteURL="https://ECHO/echo?answer=same"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="https://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="https://ECHO/echo"
exit HTTPMethod="PUT" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="https://ECHO/status/500"
exit HTTPMethod="GET" HTTPStatus=500
entry IsService=1 RemoteController="php_http_stream" RemoteURL="https://ECHO/echo"
exit HTTPMethod="GET"
edges to the callee: yes,no,no,no,no
-- untraced
ssl only       x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=-
array header   x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=tls/array
  kept: {"header":["Accept: tls\/array"]}
string header  x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=tls/string
  kept: {"header":"Accept: tls\/string\r\n","method":"PUT"}
fopen 500      x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 HTTP/1.1 500 Answer
untrusted      false

edges to the callee:
