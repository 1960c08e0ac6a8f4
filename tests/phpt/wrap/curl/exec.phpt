--TEST--
curl_exec: trace headers on traced and untraced requests beside the script's own, its header callback, the span and its edge to the callee
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = "\$base = '$base';\n" . <<<'PHP'
function get(string $url, array $headers = [], ?array &$lines = null) {
    $ch = curl_init($url);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    if ($headers) curl_setopt($ch, CURLOPT_HTTPHEADER, $headers);
    $lines = [];
    curl_setopt($ch, CURLOPT_HEADERFUNCTION, function ($handle, $line) use (&$lines, $ch) {
        $lines[] = ($handle === $ch ? '' : 'other handle: ') . trim($line);
        return strlen($line);
    });
    return curl_exec($ch);
}
$answer = get("$base/echo?answer=same", ['Accept: text/plain', 'X-Custom: 1'], $lines);
$h = http_echoed_headers($answer);
echo http_trace_headers($answer), ' accept=', $h['accept'][0], ' custom=', $h['x-custom'][0], "\n";
// The callback saw every line, the callee's X-Trace among them.
echo count($lines), ' lines, ', $lines[0], ', x-trace line: ', count(preg_grep('/^X-Trace: 2B/', $lines)), "\n";
// The script's own X-Trace and traceparent stay the only ones (any case).
$own = get("$base/echo", ['x-trace: 2B' . str_repeat('0', 58), 'TraceParent: 00-' . str_repeat('1', 32) . '-' . str_repeat('2', 16) . '-00']);
echo http_trace_headers($own), ' ', http_echoed_headers($own)['x-trace'][0], "\n";
// A callee of another trace: no edge to it.
get("$base/echo?answer=other");
// Credentials and secret query values never reported.
get(str_replace('http://', 'http://user:pw@', $base) . "/status/500?q=1&access_token=abc#f");
PHP;
$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n" . $code;

foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => HTTP_UNSAMPLED]] as $name => $env) {
    echo "-- $name\n";
    $run = wrap_run($code, ['curl'], [], $env);
    echo $run['out'], $run['err'];
    echo http_spans($run['events'], 'cURL', $base);
    echo 'edges to the callee: ', http_callee_edges($run, 'cURL'), "\n";
}
?>
--EXPECT--
-- traced
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=text/plain custom=1
5 lines, HTTP/1.1 200 Answer, x-trace line: 1
x-trace=1 traceparent=1 tracestate=0 agree=no sampled=00 2B0000000000000000000000000000000000000000000000000000000000
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?answer=same" cURL_URL="http://ECHO/echo?answer=same" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo" cURL_URL="http://ECHO/echo" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?answer=other" cURL_URL="http://ECHO/echo?answer=other" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/status/500?q=1&access_token=?#f" cURL_URL="http://ECHO/status/500?q=1&access_token=?#f" HTTPStatus=500 ResponseCode=500 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
edges to the callee: yes,no,no,no
-- untraced
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=00 accept=text/plain custom=1
5 lines, HTTP/1.1 200 Answer, x-trace line: 1
x-trace=1 traceparent=1 tracestate=0 agree=no sampled=00 2B0000000000000000000000000000000000000000000000000000000000

edges to the callee:
