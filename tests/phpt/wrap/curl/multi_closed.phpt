--TEST--
curl_multi: a handle added to a multi handle that is closed or freed before its first curl_multi_exec() starts no span there, nor in a new multi handle given its memory
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = "\$base = '$base';\n" . <<<'PHP'
function handle(string $path) {
    $ch = curl_init($GLOBALS['base'] . $path);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    return $ch;
}
function run(CurlMultiHandle $multi): void {
    do {
        curl_multi_exec($multi, $running);
        if ($running) curl_multi_select($multi, 1.0);
    } while ($running);
    while (curl_multi_info_read($multi));
}
// Closed: curl takes the handle out; the multi handle runs on empty.
$left = handle('/echo?left=closed');
$multi = curl_multi_init();
curl_multi_add_handle($multi, $left);
curl_multi_close($multi);
run($multi);
// Freed: the next multi handle is likely given its memory.
$gone = handle('/echo?left=freed');
$multi = curl_multi_init();
curl_multi_add_handle($multi, $gone);
unset($multi);
$multi = curl_multi_init();
curl_multi_add_handle($multi, handle('/echo?ran=yes'));
run($multi);
echo "ran\n";
PHP;

$run = wrap_run($code, ['curl']);
echo $run['out'], $run['err'];
echo preg_replace('/ (PreDownloadTime|BytesUploaded|BytesDownloaded)=\S+/', '', http_spans($run['events'], 'cURL', $base));
?>
--EXPECT--
ran
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?ran=yes" cURL_URL="http://ECHO/echo?ran=yes" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET"
