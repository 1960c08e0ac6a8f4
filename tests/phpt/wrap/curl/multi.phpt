--TEST--
curl_multi: every added handle gets the trace headers at the first curl_multi_exec after it was added, and each finished transfer its own span
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
function run_multi(array $handles, bool $read_info): void {
    $multi = curl_multi_init();
    foreach ($handles as $ch) curl_multi_add_handle($multi, $ch);
    do {
        $status = curl_multi_exec($multi, $active);
        if ($active) curl_multi_select($multi, 1.0);
        while ($read_info && ($info = curl_multi_info_read($multi))) {
            echo 'done ', json_decode(curl_multi_getcontent($info['handle']), true)['path'], "\n";
        }
    } while ($active && $status === CURLM_OK);
    foreach ($handles as $ch) {
        echo http_trace_headers(curl_multi_getcontent($ch)), ' accept=',
            implode('|', http_echoed_headers(curl_multi_getcontent($ch))['accept'] ?? []), "\n";
        curl_multi_remove_handle($multi, $ch);
    }
}
$make = function (string $path, array $headers = []) use ($base) {
    $ch = curl_init("$base$path");
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    if ($headers) curl_setopt($ch, CURLOPT_HTTPHEADER, $headers);
    return $ch;
};
// Guzzle's way: messages read as transfers finish (the slow one last on an idle machine).
run_multi([$make('/slow/400?answer=same', ['Accept: one']), $make('/echo?answer=same'), $make('/slow/150?status=500')], true);
// Without reading messages: spans end as handles leave the multi handle.
run_multi([$make('/echo?n=1'), $make('/echo?n=2', ['Accept: two'])], false);
PHP;

$run = wrap_run($code, ['curl']);
// Which of the first multi handle's transfers ends first is up to the
// machine's load: those that end within one curl_multi_exec() are reported
// in the order they were added. The exit events follow the order the script
// read the messages in, whichever it was; both are shown sorted.
$read = [];
$rest = '';
foreach (explode("\n", rtrim($run['out'])) as $line) {
    if (str_starts_with($line, 'done ')) {
        $read[] = substr($line, 5);
    } else {
        $rest .= "$line\n";
    }
}
$spans = explode("\n", rtrim(http_spans($run['events'], 'cURL', $base)));
$ended = array_map(fn ($line) => preg_match('/cURL_URL="http:\/\/ECHO([^"]*)"/', $line, $m) ? $m[1] : '-',
    array_slice($spans, 3, 3));
$sorted = function (array $values, int $from) use ($ended): array {
    $keys = $ended;
    $ordered = array_slice($values, $from, 3);
    array_multisort($keys, SORT_STRING, $ordered);
    return array_merge(array_slice($values, 0, $from), $ordered, array_slice($values, $from + 3));
};
// Each exit event has an edge to its own entry event.
$entries = [];
$paired = [];
$edges = http_edges($run);
foreach ($run['events'] as $at => $event) {
    if (($event['Layer'] ?? '') !== 'cURL') continue;
    if ($event['Label'] === 'entry') {
        $entries[] = substr($event['X-Trace'], 42, 16);
    } else {
        $paired[] = count(array_intersect($entries, $edges[$at])) >= 1 ? 'paired' : 'unpaired';
    }
}
$done = $read;
sort($done);
foreach ($done as $path) echo "done $path\n";
echo $rest, $run['err'];
echo 'exits as the messages were read: ', $ended === $read ? 'yes' : implode(' ', $ended) . ' but read ' . implode(' ', $read), "\n";
echo implode("\n", $sorted($spans, 3)), "\n";
echo 'edges to the callee: ', implode(',', $sorted(explode(',', http_callee_edges($run, 'cURL')), 0)), "\n";
echo implode(' ', $sorted($paired, 0)), "\n";
?>
--EXPECT--
done /echo?answer=same
done /slow/150?status=500
done /slow/400?answer=same
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=one
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=*/*
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=*/*
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=*/*
x-trace=1 traceparent=1 tracestate=1 agree=yes sampled=01 accept=two
exits as the messages were read: yes
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?answer=same" cURL_URL="http://ECHO/echo?answer=same" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
exit RemoteURL="http://ECHO/slow/150?status=500" cURL_URL="http://ECHO/slow/150?status=500" HTTPStatus=500 ResponseCode=500 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
exit RemoteURL="http://ECHO/slow/400?answer=same" cURL_URL="http://ECHO/slow/400?answer=same" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?n=1" cURL_URL="http://ECHO/echo?n=1" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
exit RemoteURL="http://ECHO/echo?n=2" cURL_URL="http://ECHO/echo?n=2" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
edges to the callee: yes,no,yes,no,no
paired paired paired paired paired
