--TEST--
Server variables in the entry event, and the transaction name of the exit event
--FILE--
<?php
require __DIR__ . '/request.inc';

$web = [
    'HTTP_HOST' => 'shop.example', 'REQUEST_URI' => '/users/42/edit?x=1', 'REQUEST_METHOD' => 'POST',
    'REMOTE_ADDR' => '127.0.0.9', 'HTTP_X_FORWARDED_FOR' => '127.0.0.10', 'SERVER_PORT' => '8080',
];
$run = request_run($web);
[$entry, $exit] = $run['events'];
foreach (['URL', 'HTTP-Host', 'Method', 'ClientIP', 'Forwarded-For', 'Forwarded-Host'] as $key) {
    echo str_pad($key, 15), json_encode($entry[$key] ?? '(absent)'), "\n";
}
echo implode(',', array_slice(array_keys($entry), 8, 7)), "\n";
// A password sent in the request's own query is not reported.
$login = request_run(['REQUEST_URI' => '/login?user=ann&Password=hunter2'] + $web)['events'][0];
echo "login         ", json_encode($login['URL']), "\n";

function name(array $server, array $ini = []): string
{
    $run = request_run($server, $ini);
    $warnings = implode(' | ', array_map('trim', corvatide_lines($run['out'] . $run['err'], 'Warning')));
    // The request's own warnings at its end are "error" events before the exit.
    $exit = array_values(array_filter($run['events'], fn ($e) => ($e['Label'] ?? '') === 'exit'))[0] ?? [];
    return ($exit['TransactionName'] ?? '(none)') . ($warnings ? "  [$warnings]" : '');
}

$prepend = ['corvatide.transaction_prepend_domain' => 1];
echo "url           ", name($web), "\n";
echo "domain        ", name($web, $prepend), "\n";
echo "port 80       ", name(['SERVER_PORT' => '80'] + $web, $prepend), "\n";
echo "forwarded     ", name(['HTTP_X_FORWARDED_HOST' => 'front.example'] + $web, $prepend), "\n";
echo "no uri        ", name(['HTTP_HOST' => 'shop.example']), "\n";
echo "no host       ", name(['REQUEST_URI' => '/a/b/c']), "\n";
?>
--EXPECTF--
URL            "\/users\/42\/edit?x=1"
HTTP-Host      "shop.example"
Method         "POST"
ClientIP       "127.0.0.9"
Forwarded-For  "127.0.0.10"
Forwarded-Host "(absent)"
URL,HTTP-Host,Method,ClientIP,Forwarded-For,SampleSource,SampleRate
login         "\/login?user=ann&Password=?"
url           /users/42
domain        shop.example:8080/users/42
port 80       shop.example/users/42
forwarded     front.example:8080/users/42
no uri        unknown  [Warning: php-7/api:%d:php_vorn_record_span(): Corvatide extension couldn't find REQUEST_URI in Unknown on line 0 | Warning: php-7/api:%d:php_vorn_record_span(): Corvatide extension detected empty transaction name in Unknown on line 0]
no host       Standard input code
