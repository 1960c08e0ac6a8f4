--TEST--
HTTP streams: trace headers with no context, string and array headers (literal, shared, by reference); the script's own values come back unchanged; spans with status and the callee's edge
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
function show(string $name, $answer) {
    $h = http_echoed_headers((string) $answer);
    printf("%-14s %s accept=%s\n", $name, http_trace_headers((string) $answer), implode('|', $h['accept'] ?? ['-']));
}
// Run twice: with opcache the literal arrays are immutable and shared between
// requests and calls; the second round sees them as the first did.
for ($round = 1; $round <= 2; $round++) {
    echo "round $round\n";
    show('no context', file_get_contents("$base/echo?answer=same"));
    $literal = stream_context_create(['http' => ['header' => ['Accept: literal/1']]]);
    show('literal array', file_get_contents("$base/echo", false, $literal));
    echo '  kept: ', json_encode(stream_context_get_options($literal)), "\n";
    $headers = ['Accept: shared'];
    $copy = $headers;
    $shared = stream_context_create(['http' => ['header' => $headers]]);
    show('shared array', file_get_contents("$base/echo", false, $shared));
    echo '  kept: ', json_encode([$headers, $copy, stream_context_get_options($shared)]), "\n";
    $by_ref = ['Accept: by-reference'];
    $options = ['http' => ['header' => &$by_ref]];
    $ref = stream_context_create($options);
    show('reference', file_get_contents("$base/echo", false, $ref));
    echo '  kept: ', json_encode([$by_ref, stream_context_get_options($ref)]), "\n";
    $string = stream_context_create(['http' => ['header' => "Accept: text/one\r\n", 'method' => 'DELETE']]);
    show('string', file_get_contents("$base/echo", false, $string));
    echo '  kept: ', json_encode(stream_context_get_options($string)['http']['header']), "\n";
    $own = stream_context_create(['http' => ['header' => "X-Trace: 2B" . str_repeat('0', 58)]]);
    show('own x-trace', file_get_contents("$base/echo", false, $own));
    $fp = fopen("$base/status/500", 'r', false, stream_context_create(['http' => ['ignore_errors' => true]]));
    echo 'fopen 500      ', strlen(stream_get_contents($fp)) > 0 ? 'body' : 'none', ' ', $http_response_header[0], "\n";
    fclose($fp);
    echo 'failed open    ', var_export(@file_get_contents("$base/status/404"), true), ' ', $http_response_header[0], "\n";
    echo 'default        ', json_encode(stream_context_get_options(stream_context_get_default())), "\n";
}
show('credentials', file_get_contents(str_replace('http://', 'http://user:pw@', $base) . '/echo?signature=s&q=1'));
echo 'unparsable     ', var_export(@file_get_contents('http://[::1'), true), "\n";
PHP;

foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => HTTP_UNSAMPLED]] as $name => $env) {
    echo "-- $name\n";
    $run = wrap_run($code, [], [], $env);
    echo $run['out'], $run['err'];
    echo http_spans($run['events'], 'php_http', $base);
    echo 'edges to the callee: ', http_callee_edges($run, 'php_http'), "\n";
}
?>
--EXPECT--
-- traced
round 1
no context     x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=-
literal array  x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=literal/1
  kept: {"http":{"header":["Accept: literal\/1"]}}
shared array   x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=shared
  kept: [["Accept: shared"],["Accept: shared"],{"http":{"header":["Accept: shared"]}}]
reference      x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=by-reference
  kept: [["Accept: by-reference"],{"http":{"header":["Accept: by-reference"]}}]
string         x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=text/one
  kept: "Accept: text\/one\r\n"
own x-trace    x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=-
fopen 500      body HTTP/1.1 500 Answer
failed open    false HTTP/1.1 404 Answer
default        []
round 2
no context     x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=-
literal array  x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=literal/1
  kept: {"http":{"header":["Accept: literal\/1"]}}
shared array   x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=shared
  kept: [["Accept: shared"],["Accept: shared"],{"http":{"header":["Accept: shared"]}}]
reference      x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=by-reference
  kept: [["Accept: by-reference"],{"http":{"header":["Accept: by-reference"]}}]
string         x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=text/one
  kept: "Accept: text\/one\r\n"
own x-trace    x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=-
fopen 500      body HTTP/1.1 500 Answer
failed open    false HTTP/1.1 404 Answer
default        []
credentials    x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=-
unparsable     false
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo?answer=same"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="DELETE" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/status/500"
exit HTTPMethod="GET" HTTPStatus=500
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/status/404"
exit HTTPMethod="GET" HTTPStatus=404
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo?answer=same"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="DELETE" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/status/500"
exit HTTPMethod="GET" HTTPStatus=500
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/status/404"
exit HTTPMethod="GET" HTTPStatus=404
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://ECHO/echo?signature=?&q=1"
exit HTTPMethod="GET" HTTPStatus=200
entry IsService=1 RemoteController="php_http_stream" RemoteURL="http://[::1"
exit HTTPMethod="GET"
edges to the callee: yes,no,no,no,no,no,no,no,yes,no,no,no,no,no,no,no,no,no
-- untraced
round 1
no context     x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=-
literal array  x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=literal/1
  kept: {"http":{"header":["Accept: literal\/1"]}}
shared array   x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=shared
  kept: [["Accept: shared"],["Accept: shared"],{"http":{"header":["Accept: shared"]}}]
reference      x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=by-reference
  kept: [["Accept: by-reference"],{"http":{"header":["Accept: by-reference"]}}]
string         x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=text/one
  kept: "Accept: text\/one\r\n"
own x-trace    x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=-
fopen 500      body HTTP/1.1 500 Answer
failed open    false HTTP/1.1 404 Answer
default        []
round 2
no context     x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=-
literal array  x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=literal/1
  kept: {"http":{"header":["Accept: literal\/1"]}}
shared array   x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=shared
  kept: [["Accept: shared"],["Accept: shared"],{"http":{"header":["Accept: shared"]}}]
reference      x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=by-reference
  kept: [["Accept: by-reference"],{"http":{"header":["Accept: by-reference"]}}]
string         x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=text/one
  kept: "Accept: text\/one\r\n"
own x-trace    x-trace=1 traceparent=1 tracestate=1 agree=no sampled=00 accept=-
fopen 500      body HTTP/1.1 500 Answer
failed open    false HTTP/1.1 404 Answer
default        []
credentials    x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=-
unparsable     false

edges to the callee:
