--TEST--
curl_multi: a transfer whose message is never read and whose handle never leaves the multi handle still ends its span, once: at curl_multi_close, when the multi handle or the handle is freed, or at request end
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = 'require ' . var_export(__DIR__ . '/../inc/http.inc', true) . ";\n\$base = '$base';\n" . <<<'PHP'
function handle(string $url) {
    $ch = curl_init($url);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    return $ch;
}
// Runs the multi handle's transfers to their end without reading a message.
function run(CurlMultiHandle $multi, bool $to_the_end = true): void {
    do {
        curl_multi_exec($multi, $active);
        if ($active && $to_the_end) curl_multi_select($multi, 1.0);
    } while ($active && $to_the_end);
}
// Another span after each case: the case's exits come before it.
function mark(string $case): void {
    global $base;
    curl_exec(handle("$base/echo?after=$case"));
}
final class Kept { public static array $all = []; }

// Closed: the spans end at curl_multi_close; removing and reading later add nothing.
$multi = curl_multi_init();
$handles = [handle("$base/echo?case=closed"), handle("$base/status/500?case=closed")];
foreach ($handles as $ch) curl_multi_add_handle($multi, $ch);
run($multi);
curl_multi_close($multi);
foreach ($handles as $ch) curl_multi_remove_handle($multi, $ch);
var_dump(curl_multi_info_read($multi));
mark('closed');

// The multi handle freed, the handles kept by the script.
$multi = curl_multi_init();
$handles = [handle("$base/echo?case=multi-freed")];
foreach ($handles as $ch) curl_multi_add_handle($multi, $ch);
run($multi);
unset($multi);
mark('multi-freed');
echo strlen(curl_multi_getcontent($handles[0])) > 0 ? "content kept\n" : "content lost\n";

// Both freed: the multi handle held the only references to its handles,
// whose transfers curl has let go of by the time they are freed.
$multi = curl_multi_init();
curl_multi_add_handle($multi, handle("$base/status/404?case=both-freed"));
curl_multi_add_handle($multi, handle("$base/echo?case=both-freed"));
run($multi);
unset($multi);
mark('both-freed');

// A transfer still running when its multi handle goes ends without the
// figures of an answer; one that ended in an earlier curl_multi_exec() has
// them. The slow answer never comes within the test, however long a loaded
// machine keeps the script from its next curl_multi_exec().
$multi = curl_multi_init();
curl_multi_add_handle($multi, handle("$base/slow/10000?case=running"));
curl_multi_add_handle($multi, handle("$base/echo?case=ended-before"));
do {
    curl_multi_exec($multi, $active);
    if ($active > 1) curl_multi_select($multi, 1.0);
} while ($active > 1);
curl_multi_exec($multi, $active);
unset($multi);
mark('running');

// One message read, then both handles removed: one exit each.
$multi = curl_multi_init();
$handles = [handle("$base/echo?case=mixed"), handle("$base/echo?case=mixed")];
foreach ($handles as $ch) curl_multi_add_handle($multi, $ch);
run($multi);
curl_multi_info_read($multi);
foreach ($handles as $ch) curl_multi_remove_handle($multi, $ch);
unset($multi, $handles);
mark('mixed');

// Kept alive past the script's end: the spans end with the request.
$multi = curl_multi_init();
curl_multi_add_handle($multi, $kept = handle("$base/echo?case=request-end"));
run($multi);
Kept::$all = [$multi, $kept];
echo "end of script\n";
PHP;

$run = wrap_run($code, ['curl']);
echo $run['out'], $run['err'];
echo http_spans($run['events'], 'cURL', $base);
// Every entry event is reached by an edge of an exit event.
$entries = [];
$reached = [];
$edges = http_edges($run);
foreach ($run['events'] as $at => $event) {
    if (($event['Layer'] ?? '') === 'cURL') {
        if ($event['Label'] === 'entry') {
            $entries[] = substr($event['X-Trace'], 42, 16);
        } else {
            $reached = array_merge($reached, $edges[$at]);
        }
    }
}
printf("entries reached by an exit: %d of %d\n", count(array_intersect($entries, $reached)), count($entries));
?>
--EXPECT--
bool(false)
content kept
end of script
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?case=closed" cURL_URL="http://ECHO/echo?case=closed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
exit RemoteURL="http://ECHO/status/500?case=closed" cURL_URL="http://ECHO/status/500?case=closed" HTTPStatus=500 ResponseCode=500 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?after=closed" cURL_URL="http://ECHO/echo?after=closed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?case=multi-freed" cURL_URL="http://ECHO/echo?case=multi-freed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?after=multi-freed" cURL_URL="http://ECHO/echo?after=multi-freed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/status/404?case=both-freed" cURL_URL="http://ECHO/status/404?case=both-freed" HTTPStatus=404 ResponseCode=404 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
exit RemoteURL="http://ECHO/echo?case=both-freed" cURL_URL="http://ECHO/echo?case=both-freed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?after=both-freed" cURL_URL="http://ECHO/echo?after=both-freed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/slow/10000?case=running" cURL_URL="http://ECHO/slow/10000?case=running" HTTPStatus=0 ResponseCode=0 HTTPMethod="GET" PreDownloadTime=0 BytesUploaded=0 BytesDownloaded=0
exit RemoteURL="http://ECHO/echo?case=ended-before" cURL_URL="http://ECHO/echo?case=ended-before" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?after=running" cURL_URL="http://ECHO/echo?after=running" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?case=mixed" cURL_URL="http://ECHO/echo?case=mixed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
exit RemoteURL="http://ECHO/echo?case=mixed" cURL_URL="http://ECHO/echo?case=mixed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?after=mixed" cURL_URL="http://ECHO/echo?after=mixed" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entry IsService=1 RemoteController="php_curl_exec"
exit RemoteURL="http://ECHO/echo?case=request-end" cURL_URL="http://ECHO/echo?case=request-end" HTTPStatus=200 ResponseCode=200 HTTPMethod="GET" PreDownloadTime=">0" BytesUploaded=0 BytesDownloaded=">0"
entries reached by an exit: 15 of 15
