--TEST--
HTTP streams the engine opens without a context (md5_file, getimagesize): each has its span, and none leaves a context behind, answered or not
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = "\$base = '$base';\n" . <<<'PHP'
$contexts = count(get_resources('stream-context'));
for ($round = 0; $round < 50; $round++) {
    $answers = [md5_file("$base/echo") !== false, @md5_file("$base/status/404"), @md5_file('http://127.0.0.1:1/'),
        @getimagesize("$base/echo")];
}
echo json_encode($answers), ', ', count(get_resources('stream-context')) - $contexts, " contexts left\n";
PHP;

foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => HTTP_UNSAMPLED]] as $name => $env) {
    $run = wrap_run($code, [], [], $env);
    echo "$name: ", $run['out'], $run['err'], count(wrap_layer($run['events'], 'php_http')), " events\n";
}
?>
--EXPECT--
traced: [true,false,false,false], 0 contexts left
400 events
untraced: [true,false,false,false], 0 contexts left
0 events
