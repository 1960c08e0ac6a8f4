--TEST--
Laravel request: the span tree with its pairs, transaction names, the handler's exception report, spans left open, SQL sanitizing
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

$front = laravel_fixture('8.83.26') . LARAVEL_FRONT;
$run = wrap_run($front . laravel_http_request(), [], ['corvatide.enable_sanitize_sql' => 1]);
echo laravel_tree($run['events']), laravel_transaction($run['events']), "\n";

echo "== transaction names\n";
$routes = [
    'named route' => ['uses' => 'App\Http\Controllers\OrderController@show', 'as' => 'orders.show'],
    'controller action' => ['uses' => 'App\Http\Controllers\OrderController@show'],
    'closure' => ['uses' => 'closure'],
];
foreach ($routes as $name => $route) {
    $run = wrap_run($front . laravel_http_request($route), []);
    echo "$name: ", laravel_transaction($run['events']), "\n";
}

echo "== exception reported by the handler\n";
$run = wrap_run($front . laravel_http_request(['uses' => 'App\Http\Controllers\OrderController@fail']), []);
echo $run['out'];
foreach (laravel_events($run['events']) as $e) {
    if ($e['Label'] === 'error') {
        echo $e['ErrorClass'], ' | ', str_replace($run['path'], '', $e['ErrorMsg']), ' | ',
            preg_replace('/\.php:\d+/', '.php', $e['ErrorMsg']) !== '' ? 'message' : '', "\n";
    }
}

// exit() ends the calls where they are: the spans open then close at the
// request's end, with no error (no middleware runs its after-part). A fatal
// error ends the request with its spans reported open.
foreach (['exit', 'fatal'] as $fault) {
    echo "== the controller ends the script: $fault\n";
    $run = wrap_run($front . "\$GLOBALS['laravel_faults']['show'] = '$fault';\n" . laravel_http_request(), []);
    echo 'status ', $run['status'], "\n";
    echo laravel_tree($run['events'], ['ErrorClass', 'ErrorMsg']);
}

echo "== SQL text: sanitized by the setting, in the connection's dialect\n";
foreach ([0, 1, 2] as $mode) {
    $run = wrap_run($front . laravel_http_request(), [], ['corvatide.enable_sanitize_sql' => $mode]);
    foreach (wrap_layer($run['events'], 'laravel_sql') as $e) {
        if ($e['Label'] === 'entry') echo "$mode: {$e['Query']}\n";
    }
}
?>
--EXPECTF--
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register ServiceProvider="App\\Providers\\AppServiceProvider"
  laravel_service_provider_boot ServiceProvider="App\\Providers\\AppServiceProvider"
/laravel_bootstrap LaravelVersion="8" LaravelRequestType="Http"
laravel_handle
  laravel_middleware_before Middleware="App\\Http\\Middleware\\Authenticate"
  laravel_middleware_before Middleware="App\\Http\\Middleware\\TrimStrings"
  laravel_controller_execute Controller="App\\Http\\Controllers\\OrderController" Action="show"
    laravel_event_listener Listener="App\\Listeners\\SendMail" Handle="handle" Events="App\\Events\\OrderShipped" Queued=0
    laravel_event_listener Listener="App\\Listeners\\QueuedAudit" Handle="handle" Queued=1
    laravel_sql Spec="query" Flavor="sqlite" Query="SELECT * FROM orders WHERE id = 0 AND note = '?'" Database="/tmp/app.sqlite" RemoteHost="localhost"
    laravel_cache Spec="cache" KVOp="put" KVKey="order:42" Flavor="file" RemoteHost="127.0.0.1"
    laravel_cache Spec="cache" KVOp="get" KVKey="order:42" Flavor="file" RemoteHost="127.0.0.1"
    laravel_cache Spec="cache" KVOp="get" KVKey="order:42" Flavor="file" RemoteHost="127.0.0.1"
    laravel_view_render View="orders.show"
  laravel_middleware_after Middleware="App\\Http\\Middleware\\TrimStrings"
  laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
laravel_respond
laravel_terminate
  laravel_middleware_terminate Middleware="App\\Http\\Middleware\\TrimStrings"
App\Http\Controllers\OrderController.show
== transaction names
named route: orders.show
controller action: App\Http\Controllers\OrderController.show
closure: orders/{id}
== exception reported by the handler
reported DomainException
error page
sent
DomainException | exception 'DomainException' with message 'order 42 is gone' in %s:%d | message
== the controller ends the script: exit
status 7
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
laravel_handle
  laravel_middleware_before
  laravel_middleware_before
  laravel_controller_execute
    laravel_event_listener
    laravel_event_listener
    laravel_sql
    laravel_cache
    laravel_cache
    laravel_cache
== the controller ends the script: fatal
status 255
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
laravel_handle
  laravel_middleware_before
  laravel_middleware_before
  laravel_controller_execute
    laravel_event_listener
    laravel_event_listener
    laravel_sql
    laravel_cache
    laravel_cache
    laravel_cache
    laravel:error ErrorClass="CvDebugLaravel" ErrorMsg="Unclosed span 'laravel_controller_execute'"
  laravel:error ErrorClass="CvDebugLaravel" ErrorMsg="Unclosed span 'laravel_handle'"
== SQL text: sanitized by the setting, in the connection's dialect
0: SELECT * FROM orders WHERE id = 42 AND note = 'secret'
1: SELECT * FROM orders WHERE id = 0 AND note = '?'
2: SELECT * FROM orders WHERE id = 0 AND note = '?'
