--TEST--
Request data cache: protocol, domain and port of the request URL (seen through a catch-all URL rule)
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

$settings = corvatide_temp_path('.ini');
file_put_contents($settings, "[all]\ntype = url\nregexp = \".*\"\ntracing = enabled\n");

function request_url(array $server): string
{
    global $settings;
    $run = corvatide_run('', ['corvatide.enable_cli' => 1, 'corvatide.transaction_settings_file' => $settings],
        ['CORVATIDE_REPORTER' => 'null', 'CORVATIDE_DEBUG_LEVEL' => '6'] + $server);
    $lines = corvatide_lines($run['err'], 'Transaction filtering');
    return preg_match("/Transaction filtering: '(.*)' enabled/", end($lines), $m) ? $m[1] : 'no URL: ' . end($lines);
}

$host253 = str_repeat('h', 249) . '.com';
$cases = [
    'port appended' => ['HTTP_HOST' => 'shop.example', 'SERVER_PORT' => '8080'],
    'HTTPS of any value' => ['HTTPS' => 'off', 'HTTP_HOST' => 'shop.example', 'SERVER_PORT' => '8080'],
    'port 80' => ['HTTP_HOST' => 'shop.example', 'SERVER_PORT' => '80'],
    'port 443' => ['HTTPS' => '1', 'HTTP_HOST' => 'shop.example', 'SERVER_PORT' => '443'],
    'host with a port' => ['HTTP_HOST' => 'shop.example:81', 'SERVER_PORT' => '8080'],
    'forwarded host first' => ['HTTP_X_FORWARDED_HOST' => 'front.example', 'HTTP_HOST' => 'shop.example'],
    'server name last' => ['SERVER_NAME' => 'name.example', 'SERVER_PORT' => '8000'],
    '254-byte host skipped' => ['HTTP_HOST' => 'x' . $host253, 'SERVER_NAME' => 'name.example'],
    'no host' => ['SERVER_PORT' => '8080'],
];
foreach ($cases as $name => $server) {
    echo "$name: ", request_url($server + ['REQUEST_URI' => '/p?q=1']), "\n";
}
// A 253-byte host is used, but host, ':' and port would be too long.
$url = request_url(['HTTP_HOST' => $host253, 'SERVER_PORT' => '8080', 'REQUEST_URI' => '/p']);
var_dump($url === "http://$host253/p");
$url = request_url(['HTTP_HOST' => substr($host253, 5), 'SERVER_PORT' => '8080', 'REQUEST_URI' => '/p']);
var_dump($url === 'http://' . substr($host253, 5) . ':8080/p');
?>
--EXPECT--
port appended: http://shop.example:8080/p?q=1
HTTPS of any value: https://shop.example:8080/p?q=1
port 80: http://shop.example/p?q=1
port 443: https://shop.example/p?q=1
host with a port: http://shop.example:81/p?q=1
forwarded host first: http://front.example/p?q=1
server name last: http://name.example:8000/p?q=1
254-byte host skipped: http://name.example/p?q=1
no host: http:///p?q=1
bool(true)
bool(true)
