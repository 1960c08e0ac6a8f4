--TEST--
Laravel request ended by a fatal error: the shutdown function that reports it and sends the error page has spans that close as its calls return
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

// As the framework's own shutdown handler does after a fatal error: report
// it through the exception handler, then send a response.
$shutdown = <<<'PHP'
register_shutdown_function(function () {
    (new App\Exceptions\Handler())->report(new ErrorException('fatal in show'));
    (new Illuminate\Cache\ArrayStore())->get('after-fatal');
    (new Illuminate\Http\Response())->send();
});

PHP;
$front = laravel_fixture('8.83.26') . LARAVEL_FRONT;
$run = wrap_run($front . $shutdown . "\$GLOBALS['laravel_faults']['show'] = 'fatal';\n" . laravel_http_request(), []);
echo 'status ', $run['status'], "\n", $run['out'];
echo laravel_tree($run['events'], ['ErrorClass', 'ErrorMsg', 'KVKey']);
?>
--EXPECTF--
status 255
%A
Fatal error: show: fatal in %s on line %d
reported ErrorException
sent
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
    laravel_cache KVKey="order:42"
    laravel_cache KVKey="order:42"
    laravel_cache KVKey="order:42"
    laravel:error ErrorClass="ErrorException" ErrorMsg="exception 'ErrorException' with message 'fatal in show' in %s:%d"
    laravel_cache KVKey="after-fatal"
    laravel_respond
    laravel:error ErrorClass="CvDebugLaravel" ErrorMsg="Unclosed span 'laravel_controller_execute'"
  laravel:error ErrorClass="CvDebugLaravel" ErrorMsg="Unclosed span 'laravel_handle'"
