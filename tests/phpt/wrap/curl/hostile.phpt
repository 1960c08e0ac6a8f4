--TEST--
curl against hostile answers and scripts: the script sees what it sees without the extension, and the spans stay whole
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();
$valid = '2B' . str_repeat('A1', 20) . '1122334455667788' . '01';

$code = "\$base = '$base';\n" . <<<PHP
\$valid = '$valid';
PHP . <<<'PHP'

function fetch(string $name, string $url, array $options = []) {
    $ch = curl_init($url);
    $lines = 0;
    curl_setopt_array($ch, $options + [CURLOPT_RETURNTRANSFER => true, CURLOPT_TIMEOUT_MS => 3000,
        CURLOPT_HEADERFUNCTION => function ($h, $line) use (&$lines) { $lines++; return strlen($line); }]);
    try {
        $body = curl_exec($ch);
        $result = is_string($body) ? 'a body' : var_export($body, true);
    } catch (Throwable $e) {
        $result = get_class($e) . ': ' . $e->getMessage();
    }
    printf("%-18s %s, errno %d, status %d, %d header lines\n", $name, $result, curl_errno($ch),
        curl_getinfo($ch, CURLINFO_HTTP_CODE), $lines);
}
fetch('huge x-trace', "$base/huge-xtrace");
fetch('binary x-trace', "$base/binary-xtrace");
fetch('1000 x-traces', "$base/xtrace?repeat=1000&value=" . urlencode($valid));
fetch('no crlf', "$base/no-crlf");
fetch('closed', "$base/close");
fetch('timeout', "$base/slow/500", [CURLOPT_TIMEOUT_MS => 100]);
fetch('redirects', "$base/redirect?to=" . urlencode('/redirect?to=/echo'), [CURLOPT_FOLLOWLOCATION => true]);
fetch('500', "$base/status/500");
fetch('callback throws', "$base/echo", [CURLOPT_HEADERFUNCTION => function ($h, $line) {
    throw new RuntimeException('from the callback');
}]);
fetch('callback setopt', "$base/echo", [CURLOPT_HEADERFUNCTION => function ($h, $line) {
    curl_setopt($h, CURLOPT_HTTPHEADER, ['Accept: later']);
    curl_setopt($h, CURLOPT_HEADERFUNCTION, fn ($h, $l) => strlen($l));
    return strlen($line);
}]);
fetch('callback short', "$base/echo", [CURLOPT_HEADERFUNCTION => fn ($h, $line) => 0]);
fetch('not a callable', "$base/echo", [CURLOPT_HEADERFUNCTION => 'no_such_function']);
// Headers written to the script's own file instead of a callback.
$file = fopen('php://memory', 'w+');
$ch = curl_init("$base/echo");
curl_setopt_array($ch, [CURLOPT_RETURNTRANSFER => true, CURLOPT_WRITEHEADER => $file]);
curl_exec($ch);
rewind($file);
echo 'header file      ', count(array_filter(explode("\r\n", stream_get_contents($file)))), " lines\n";
PHP;

$runs = http_run_both($code);
echo $runs['with']['out'];
echo $runs['with']['err'] === $runs['without']['err'] ? "same stderr\n" : "stderr differs:\n{$runs['with']['err']}\n---\n{$runs['without']['err']}\n";
echo $runs['with']['out'] === $runs['without']['out'] ? "same output\n" : "output differs:\n{$runs['without']['out']}\n";
$spans = wrap_layer($runs['with']['events'], 'cURL');
echo count($spans), ' events, edges ', wrap_edges_pair_up($runs['with']['events'], 'cURL') ? 'ok' : 'broken', "\n";
// The 1000 valid X-Traces of another trace: not an edge; garbage: no edge either.
echo 'edges to the callee: ', http_callee_edges($runs['with'], 'cURL'), "\n";
?>
--EXPECT--
huge x-trace       a body, errno 0, status 200, 5 header lines
binary x-trace     a body, errno 0, status 200, 5 header lines
1000 x-traces      a body, errno 0, status 200, 1004 header lines
no crlf            a body, errno 0, status 200, 5 header lines
closed             false, errno 52, status 0, 0 header lines
timeout            false, errno 28, status 0, 0 header lines
redirects          a body, errno 0, status 200, 14 header lines
500                a body, errno 0, status 500, 4 header lines
callback throws    RuntimeException: from the callback, errno 0, status 200, 0 header lines
callback setopt    a body, errno 0, status 200, 0 header lines
callback short     false, errno 23, status 200, 0 header lines
not a callable     Error: Invalid callback no_such_function, function "no_such_function" not found or invalid function name, errno 0, status 200, 0 header lines
header file      3 lines
same stderr
same output
26 events, edges ok
edges to the callee: no,no,no,no,no,no,no,no,no,no,no,no,no
