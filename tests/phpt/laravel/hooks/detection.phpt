--TEST--
Laravel detection: the front script's constant, at most eight attempts, supported and unsupported releases, tracing off
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

// The functions whose names a hook knows call in only once the front
// script's constant is defined: calls before it, of those functions or of
// others, use no detection attempt up.
$late = 'class Early { function get() {} }
$early = new Early(); for ($i = 0; $i < 10; $i++) $early->get();
';
$other = 'function f0() {} function f1() {} function f2() {} function f3() {} function f4() {}
function f5() {} function f6() {} function f7() {} function f8() {} function f9() {}
f0(); f1(); f2(); f3(); f4(); f5(); f6(); f7(); f8(); f9();
';
$cases = [
    'front script' => ['8.83.26', LARAVEL_FRONT, []],
    // The classes come from another autoloader than Composer's (a
    // distribution's): bootstrap starts with the kernel's.
    'no Composer loader' => ['8.83.26', "define('LARAVEL_START', microtime(true));\n", []],
    'no LARAVEL_START' => ['8.83.26', "ComposerAutoloaderInit0123abcd::getLoader();\n", []],
    'constant after ten calls of other functions' => ['8.83.26', $other . LARAVEL_FRONT, []],
    'constant after ten hooked calls' => ['8.83.26', $late . LARAVEL_FRONT, []],
    'release 5.6' => ['5.6.40', LARAVEL_FRONT, []],
    'release 9' => ['9.52.16', LARAVEL_FRONT, []],
    'no VERSION constant' => ['', LARAVEL_FRONT, []],
    'tracing off' => ['8.83.26', LARAVEL_FRONT, ['corvatide.enable_laravel_tracing' => 0]],
];
foreach ($cases as $name => [$version, $front, $ini]) {
    $code = laravel_fixture($version) . $front . laravel_http_request()
        . 'if (function_exists("opcache_get_status")) echo "jit ", json_encode(opcache_get_status()["jit"]["on"] ?? false), "\n";';
    $run = wrap_run($code, [], $ini);
    // The application's answer does not depend on tracing.
    $answer = corvatide_lines($run['out'], 'view') === ['<view orders.show>'] && str_contains($run['out'], 'sent');
    echo "== $name: ", $answer ? 'answered' : "wrong answer: {$run['out']}{$run['err']}", "\n";
    if (wrap_jit() && !str_contains($run['out'], 'jit true')) echo "JIT off\n";
    $tree = laravel_tree($run['events'], ['LaravelVersion', 'ErrorClass', 'ErrorMsg']);
    echo count(laravel_events($run['events'])) ? $tree : "no Laravel events\n";
}
?>
--EXPECT--
== front script: answered
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
/laravel_bootstrap LaravelVersion="8"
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
    laravel_view_render
  laravel_middleware_after
  laravel_middleware_after
laravel_respond
laravel_terminate
  laravel_middleware_terminate
== no Composer loader: answered
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
/laravel_bootstrap LaravelVersion="8"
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
    laravel_view_render
  laravel_middleware_after
  laravel_middleware_after
laravel_respond
laravel_terminate
  laravel_middleware_terminate
== no LARAVEL_START: answered
no Laravel events
== constant after ten calls of other functions: answered
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
/laravel_bootstrap LaravelVersion="8"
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
    laravel_view_render
  laravel_middleware_after
  laravel_middleware_after
laravel_respond
laravel_terminate
  laravel_middleware_terminate
== constant after ten hooked calls: answered
laravel_autoload
laravel_bootstrap
  laravel_service_provider_register
  laravel_service_provider_boot
/laravel_bootstrap LaravelVersion="8"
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
    laravel_view_render
  laravel_middleware_after
  laravel_middleware_after
laravel_respond
laravel_terminate
  laravel_middleware_terminate
== release 5.6: answered
laravel_autoload
laravel_bootstrap
  laravel:error ErrorClass="CvUnsupportedLaravel" ErrorMsg="Laravel 5.6.40 is not supported."
== release 9: answered
laravel_autoload
laravel_bootstrap
  laravel:error ErrorClass="CvUnsupportedLaravel" ErrorMsg="Laravel 9.52.16 is not supported."
== no VERSION constant: answered
laravel_autoload
laravel_bootstrap
  laravel:error ErrorClass="CvUnsupportedLaravel" ErrorMsg="Laravel (unknown) is not supported."
== tracing off: answered
no Laravel events
