--TEST--
Laravel hooks calling the application: an exception or engine error inside leaves the key out and never reaches the application
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

$front = laravel_fixture('8.83.26') . LARAVEL_FRONT;
// The event each faulty method feeds, and the keys that event has.
$methods = [
    'getConfig' => 'laravel_sql',
    'getDatabaseName' => 'laravel_sql',
    'parseClassCallable' => 'laravel_event_listener',
    'getConnection' => 'laravel_cache',
    '__get' => 'laravel_cache',
];
$check = <<<'PHP'
echo 'last error: ', json_encode(error_get_last()), "\n";
PHP;
foreach (['none', 'throw', 'error'] as $fault) {
    foreach ($methods as $method => $layer) {
        if ($fault === 'none' && !in_array($method, ['getConfig', '__get'], true)) continue;
        $code = $front . "\$GLOBALS['laravel_faults'][" . var_export($method, true) . "] = '$fault';\n"
            . laravel_http_request(cache: 'RedisStore') . $check;
        $run = wrap_run($code, []);
        $answered = str_contains($run['out'], "<view orders.show>\nsent\n") && str_contains($run['out'], 'last error: null');
        echo str_pad("$fault $method:", 32), $answered ? 'answered' : "wrong answer: {$run['out']}{$run['err']}", '; ';
        $entries = array_values(array_filter(wrap_layer($run['events'], $layer), fn ($e) => $e['Label'] === 'entry'));
        echo count($entries), " $layer:";
        foreach ($entries as $e) {
            echo ' ', implode(',', array_diff(array_keys($e), WRAP_VOLATILE_KEYS, ['Layer', 'Label']));
        }
        echo "\n";
    }
}
?>
--EXPECT--
none getConfig:                 answered; 1 laravel_sql: Spec,Flavor,Query,Database,RemoteHost
none __get:                     answered; 3 laravel_cache: Spec,KVOp,KVKey,Flavor,RemoteHost Spec,KVOp,KVKey,Flavor,RemoteHost Spec,KVOp,KVKey,Flavor,RemoteHost
throw getConfig:                answered; 1 laravel_sql: Spec,Query,Database
throw getDatabaseName:          answered; 1 laravel_sql: Spec,Flavor,Query,RemoteHost
throw parseClassCallable:       answered; 1 laravel_event_listener: Listener,Handle,Queued
throw getConnection:            answered; 3 laravel_cache: Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor
throw __get:                    answered; 3 laravel_cache: Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor
error getConfig:                answered; 1 laravel_sql: Spec,Query,Database
error getDatabaseName:          answered; 1 laravel_sql: Spec,Flavor,Query,RemoteHost
error parseClassCallable:       answered; 1 laravel_event_listener: Listener,Handle,Queued
error getConnection:            answered; 3 laravel_cache: Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor
error __get:                    answered; 3 laravel_cache: Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor Spec,KVOp,KVKey,Flavor
