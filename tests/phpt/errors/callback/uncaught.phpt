--TEST--
Error callback: an uncaught exception is reported once, with its class, message and its own trace; the trace id reaches PHP's message once
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$cases = [
    'exception' => 'function thrower($x) { throw new DomainException("bad $x"); } function outer() { thrower(7); } outer();',
    'own __toString' => 'class Odd extends Exception { public function __toString(): string { return "odd!"; } } throw new Odd("m");',
    'chained' => 'try { throw new LogicException("inner"); } catch (Exception $e) { throw new RuntimeException("outer", 1, $e); }',
    'error in shutdown' => 'register_shutdown_function(function () { throw new Error("late"); });',
];
foreach ($cases as $name => $code) {
    foreach (['disabled', 'enabled'] as $log_trace_id) {
        $run = wrap_run($code, [], ['display_errors' => 'stderr', 'log_errors' => 0, 'corvatide.log_trace_id' => $log_trace_id]);
        $errors = array_values(array_filter($run['events'], fn ($e) => $e['Label'] === 'error'));
        $labels = implode(',', array_map(fn ($e) => $e['Label'], $run['events']));
        echo "$name, log_trace_id $log_trace_id: status {$run['status']}, events $labels\n";
        foreach ($errors as $e) {
            printf("  %s %s %s %s\n  %s\n", $e['PHPErrorCode'], $e['ExceptionClass'] ?? '-',
                json_encode($e['ExceptionMessage'] ?? '-'), $e['ErrorClass'],
                str_replace("\n", "\n  ", preg_replace('/\/tmp\/\S+\.php/', 'F', $e['Backtrace'] ?? 'no backtrace')));
        }
        echo '  trace ids in PHP\'s message: ', preg_match_all('/\[cv\.traceId=[0-9A-F]{40}-1\]/', $run['err']), "\n";
    }
}
?>
--EXPECT--
exception, log_trace_id disabled: status 255, events entry,error,exit
  E_ERROR DomainException "bad 7" ERROR
  #0 F(2): thrower(7)
  #1 F(2): outer()
  #2 {main}
  trace ids in PHP's message: 0
exception, log_trace_id enabled: status 255, events entry,error,exit
  E_ERROR DomainException "bad 7" ERROR
  #0 F(2): thrower(7)
  #1 F(2): outer()
  #2 {main}
  trace ids in PHP's message: 1
own __toString, log_trace_id disabled: status 255, events entry,error,exit
  E_ERROR Odd "m" ERROR
  #0 {main}
  trace ids in PHP's message: 0
own __toString, log_trace_id enabled: status 255, events entry,error,exit
  E_ERROR Odd "m" ERROR
  #0 {main}
  trace ids in PHP's message: 1
chained, log_trace_id disabled: status 255, events entry,error,exit
  E_ERROR RuntimeException "outer" ERROR
  #0 {main}
  trace ids in PHP's message: 0
chained, log_trace_id enabled: status 255, events entry,error,exit
  E_ERROR RuntimeException "outer" ERROR
  #0 {main}
  trace ids in PHP's message: 1
error in shutdown, log_trace_id disabled: status 255, events entry,error,exit
  E_ERROR Error "late" ERROR
  #0 [internal function]: {closure}()
  #1 {main}
  trace ids in PHP's message: 0
error in shutdown, log_trace_id enabled: status 255, events entry,error,exit
  E_ERROR Error "late" ERROR
  #0 [internal function]: {closure}()
  #1 {main}
  trace ids in PHP's message: 1
