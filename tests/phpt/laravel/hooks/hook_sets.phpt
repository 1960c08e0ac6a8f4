--TEST--
Laravel hook sets: each release line's version text and pipeline closures; a middleware that answers itself closes the spans above it
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

$cases = [
    '5.5' => ['5.5.50', []],
    '5.7' => ['5.7.29', []],
    '5.8' => ['5.8.38', []],
    '6' => ['6.20.44', []],
    '8' => ['8.83.26', []],
    // 5.8's hooks do not know the base pipeline's closures: the spans
    // before the controller stay open until a middleware's handle returns.
    '5.8 with the base pipeline' => ['5.8.38', ['pipeline' => '6']],
];
foreach ($cases as $name => [$version, $options]) {
    $run = wrap_run(laravel_fixture($version, $options) . LARAVEL_FRONT . laravel_http_request(), []);
    echo "== $name\n", laravel_tree($run['events'], ['LaravelVersion', 'Middleware']);
}
// A middleware that answers without calling the next one: its after span
// is never opened, so the exit at its handle's return closes every span
// from the top, the request's handle span included; the middleware before
// it then opens its after span at the top level.
$run = wrap_run(laravel_fixture('8.83.26') . LARAVEL_FRONT
    . laravel_http_request(middleware: ['Authenticate', 'ShortCircuit']), []);
echo "== short circuit\n", $run['out'], laravel_tree($run['events'], ['Middleware']);
?>
--EXPECTF--
== 5.5
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
/laravel_bootstrap LaravelVersion="5.5"
laravel_handle
  laravel_middleware_before Middleware="App\\Http\\Middleware\\Authenticate"
  laravel_middleware_before Middleware="App\\Http\\Middleware\\TrimStrings"
  laravel_controller_execute
    laravel_event_listener
    laravel_event_listener
    laravel_sql
    laravel_cache
    laravel_cache
    laravel_cache
    laravel_view_render
  laravel_middleware_after Middleware="App\\Http\\Middleware\\TrimStrings"
  laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
laravel_respond
laravel_terminate
  laravel_middleware_terminate Middleware="App\\Http\\Middleware\\TrimStrings"
== 5.7
%A/laravel_bootstrap LaravelVersion="5.7"
%A  laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
%A== 5.8
%A/laravel_bootstrap LaravelVersion="5.8"
%A  laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
%A== 6
%A/laravel_bootstrap LaravelVersion="6"
%A  laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
%A== 8
%A/laravel_bootstrap LaravelVersion="8"
%A  laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
laravel_respond
laravel_terminate
  laravel_middleware_terminate Middleware="App\\Http\\Middleware\\TrimStrings"
== 5.8 with the base pipeline
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
/laravel_bootstrap LaravelVersion="5.8"
laravel_handle
  laravel_middleware_before Middleware="App\\Http\\Middleware\\Authenticate"
    laravel_middleware_before Middleware="App\\Http\\Middleware\\TrimStrings"
      laravel_controller_execute
        laravel_event_listener
        laravel_event_listener
        laravel_sql
        laravel_cache
        laravel_cache
        laravel_cache
        laravel_view_render
laravel_respond
laravel_terminate
  laravel_middleware_terminate Middleware="App\\Http\\Middleware\\TrimStrings"
== short circuit
short
sent
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
laravel_handle
  laravel_middleware_before Middleware="App\\Http\\Middleware\\Authenticate"
  laravel_middleware_before Middleware="App\\Http\\Middleware\\ShortCircuit"
laravel_middleware_after Middleware="App\\Http\\Middleware\\Authenticate"
laravel_respond
laravel_terminate