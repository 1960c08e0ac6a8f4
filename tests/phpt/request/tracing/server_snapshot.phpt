--TEST--
Request data cache: what the script does to $_SERVER never reaches the request's span
--FILE--
<?php
require __DIR__ . '/request.inc';

$web = ['HTTP_HOST' => 'shop.example', 'REQUEST_URI' => '/users/42/edit', 'REQUEST_METHOD' => 'POST',
        'SERVER_PORT' => '8080'];
$ini = ['corvatide.transaction_prepend_domain' => 1];
$scripts = [
    'writes' => '$_SERVER["REQUEST_URI"] = "/changed/1"; $_SERVER["HTTP_HOST"] = "other.example";
                 unset($_SERVER["SERVER_PORT"]);',
    'through a reference' => '$uri = &$_SERVER["REQUEST_URI"]; $uri = "/changed/2"; $all = &$_SERVER;
                              $all["HTTP_HOST"] = "other.example";',
    'replaced' => '$_SERVER = ["REQUEST_URI" => "/changed/3"];',
    'sorted' => 'krsort($_SERVER); array_walk($_SERVER, function (&$v) { $v = "x"; });',
];
foreach ($scripts as $name => $code) {
    $run = request_run($web, $ini, $code . ' echo $_SERVER["REQUEST_URI"], "\n";');
    echo str_pad($name, 20), trim($run['out']), '  ', $run['events'][1]['TransactionName'] ?? '(none)', "\n";
}
?>
--EXPECT--
writes              /changed/1  shop.example:8080/users/42
through a reference /changed/2  shop.example:8080/users/42
replaced            /changed/3  shop.example:8080/users/42
sorted              x  shop.example:8080/users/42
