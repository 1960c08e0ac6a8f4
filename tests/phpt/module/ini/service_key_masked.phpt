--TEST--
phpinfo() shows corvatide.service_key masked as the logs do (text and HTML), while ini_get() still returns it
--SKIPIF--
<?php
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) {
    die('skip php-fpm is not installed');
}
?>
--FILE--
<?php
require __DIR__ . '/../inc/fpm.inc';

$long = 'abcdEFGHIJKLMNOPQRSTUVWXwxyz:my-service';
$script = 'ini_set("corvatide.service_key", $argv[1] ?? "0123456789abcdefghijklmnop:runtime<b>");'
    . 'ob_start(); phpinfo(INFO_MODULES); $info = ob_get_clean();'
    . 'foreach (explode("\n", $info) as $l) if (str_contains($l, "service_key")) echo $l, "\n";'
    . 'echo "ini_get: ", ini_get("corvatide.service_key"), "\n";';
$cases = [
    'long key' => $long,
    'short key' => 'tok:svc',
    'no key' => '',
];
foreach ($cases as $name => $key) {
    $run = corvatide_run($script, ['corvatide.service_key' => $key], ['CORVATIDE_REPORTER' => 'null']);
    echo "== $name\n", $run['out'];
    echo str_contains($run['out'], 'EFGHIJKLMNOPQRSTUVWX') || str_contains($run['out'], '=> tok:') ? "token shown\n" : '';
}

// php-fpm renders phpinfo() as HTML.
$fpm = corvatide_fpm_start(['corvatide.service_key' => $long], ['CORVATIDE_REPORTER' => 'null']);
file_put_contents("{$fpm['docroot']}/info.php", '<?php ' . $script);
$response = corvatide_fpm_request($fpm, 'info.php', ['REQUEST_URI' => '/info.php']);
echo "== php-fpm\n", preg_replace('/^.*\r\n\r\n/s', '', $response);
?>
--EXPECT--
== long key
corvatide.service_key => 0123...mnop:runtime<b> => abcd...wxyz:my-service
ini_get: 0123456789abcdefghijklmnop:runtime<b>
== short key
corvatide.service_key => 0123...mnop:runtime<b> => ...:svc
ini_get: 0123456789abcdefghijklmnop:runtime<b>
== no key
corvatide.service_key => 0123...mnop:runtime<b> => no value
ini_get: 0123456789abcdefghijklmnop:runtime<b>
== php-fpm
<tr><td class="e">corvatide.service_key</td><td class="v">0123...mnop:runtime&lt;b&gt;</td><td class="v">abcd...wxyz:my-service</td></tr>
ini_get: 0123456789abcdefghijklmnop:runtime<b>
