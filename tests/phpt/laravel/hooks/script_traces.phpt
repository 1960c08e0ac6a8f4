--TEST--
Laravel request whose script ends its trace or starts another in the middle: each trace holds the whole spans it saw open, none continues into the next
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

$front = laravel_fixture('8.83.26') . LARAVEL_FRONT;
$cases = [
    'start while traced' => "@corvatide_start_trace('PHP');",
    'end, then start' => "corvatide_end_trace(); corvatide_start_trace('PHP');",
];
foreach ($cases as $name => $switch) {
    $code = <<<PHP
\$app = new Illuminate\Foundation\Application();
\$route = new Illuminate\Routing\Route('r', ['uses' => function () {
    (new Illuminate\Cache\ArrayStore())->get('before');
    $switch
    (new Illuminate\Cache\ArrayStore())->get('after');
    return 'ok';
}]);
\$kernel = new Illuminate\Foundation\Http\Kernel(\$app, [], ['r' => \$route]);
\$request = new Illuminate\Http\Request();
\$request->path = 'r';
echo \$kernel->handle(\$request), "\\n";
(new Illuminate\Http\Response())->send();

PHP;
    $run = wrap_run($front . $code, []);
    echo "== $name\n", $run['out'];
    $traces = [];
    foreach ($run['events'] as $e) {
        $traces[substr($e['X-Trace'], 2, 40)][] = $e;
    }
    foreach (array_values($traces) as $at => $events) {
        echo "-- trace $at\n", laravel_tree($events, ['KVKey']);
    }
}
?>
--EXPECT--
== start while traced
ok
sent
-- trace 0
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
laravel_handle
  laravel_cache KVKey="before"
-- trace 1
laravel_cache KVKey="after"
laravel_respond
== end, then start
ok
sent
-- trace 0
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
laravel_handle
  laravel_cache KVKey="before"
-- trace 1
laravel_cache KVKey="after"
laravel_respond
