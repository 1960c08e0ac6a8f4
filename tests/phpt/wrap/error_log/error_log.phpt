--TEST--
error_log(): one "error_log" event per traced call, and the log trace id appended to the logged message in traced and untraced requests when asked
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$log = corvatide_temp_path('.log');
$code = <<<PHP
function logs() {
    error_log('to the ini file');
    error_log('to a file', 3, '$log-a');
    error_log(str_repeat('L', 5000), 3, '$log-b');
    error_log('to the SAPI', 4);
    try { error_log(); } catch (ArgumentCountError \$e) { echo 'refused: ', \$e->getMessage(), "\\n"; }
}
logs();
PHP;

$unsampled = '2B' . str_repeat('A1', 20) . 'C0FFEE00C0FFEE00' . '00';
$cases = [
    'traced, disabled' => [['corvatide.log_trace_id' => 'disabled'], []],
    'traced, enabled' => [['corvatide.log_trace_id' => 'enabled'], []],
    'untraced, enabled' => [['corvatide.log_trace_id' => 'enabled'], ['HTTP_X_TRACE' => $unsampled]],
    'untraced, sampled_only' => [['corvatide.log_trace_id' => 'sampled_only'], ['HTTP_X_TRACE' => $unsampled]],
    'wrapper switched off' => [['corvatide.log_trace_id' => 'enabled', 'corvatide.enable_wrap_error_log' => 0], []],
];
foreach ($cases as $name => [$ini, $env]) {
    @unlink("$log-a");
    @unlink("$log-b");
    $ini_log = corvatide_temp_path('.log');
    $run = wrap_run($code, [], $ini + ['error_log' => $ini_log, 'log_errors' => 1, 'display_errors' => 0], $env);
    echo "$name:\n", $run['out'];
    foreach ($run['events'] as $e) {
        if ($e['Label'] === 'error_log') {
            printf("  event: Layer %s, Message %s (%d bytes), Backtrace %s\n", $e['Layer'] ?? '(none)',
                substr($e['Message'], 0, 12), strlen($e['Message']),
                json_encode(preg_replace('/\/tmp\/\S+\.php/', 'F', $e['Backtrace'] ?? '-')));
        }
    }
    $lines = array_merge(file("$log-a") ?: [], file("$log-b") ?: [], file($ini_log) ?: [], corvatide_lines($run['err'], 'SAPI'));
    foreach ($lines as $line) {
        $line = preg_replace('/^\[[^\]]*\] /', '', trim($line));
        $line = preg_replace('/cv\.traceId=[0-9A-F]{40}-([01])/', 'cv.traceId=ID-$1', $line);
        echo '  logged: ', strlen($line) > 80 ? substr($line, 0, 12) . '...(' . strlen($line) . ')' : $line, "\n";
    }
}
?>
--EXPECT--
traced, disabled:
refused: error_log() expects at least 1 argument, 0 given
  event: Layer (none), Message to the ini f (15 bytes), Backtrace "#0 F(3): error_log(String)\n#1 F(9): logs()\n#2 {main}"
  event: Layer (none), Message to a file (9 bytes), Backtrace "#0 F(4): error_log(String, 3, String)\n#1 F(9): logs()\n#2 {main}"
  event: Layer (none), Message LLLLLLLLLLLL (1024 bytes), Backtrace "#0 F(5): error_log(String, 3, String)\n#1 F(9): logs()\n#2 {main}"
  event: Layer (none), Message to the SAPI (11 bytes), Backtrace "#0 F(6): error_log(String, 4)\n#1 F(9): logs()\n#2 {main}"
  logged: to a file
  logged: LLLLLLLLLLLL...(5000)
  logged: to the ini file
  logged: to the SAPI
traced, enabled:
refused: error_log() expects at least 1 argument, 0 given
  event: Layer (none), Message to the ini f (15 bytes), Backtrace "#0 F(3): error_log(String)\n#1 F(9): logs()\n#2 {main}"
  event: Layer (none), Message to a file (9 bytes), Backtrace "#0 F(4): error_log(String, 3, String)\n#1 F(9): logs()\n#2 {main}"
  event: Layer (none), Message LLLLLLLLLLLL (1024 bytes), Backtrace "#0 F(5): error_log(String, 3, String)\n#1 F(9): logs()\n#2 {main}"
  event: Layer (none), Message to the SAPI (11 bytes), Backtrace "#0 F(6): error_log(String, 4)\n#1 F(9): logs()\n#2 {main}"
  logged: to a file [cv.traceId=ID-1]
  logged: LLLLLLLLLLLL...(5018)
  logged: to the ini file [cv.traceId=ID-1]
  logged: to the SAPI [cv.traceId=ID-1]
untraced, enabled:
refused: error_log() expects at least 1 argument, 0 given
  logged: to a file [cv.traceId=ID-0]
  logged: LLLLLLLLLLLL...(5018)
  logged: to the ini file [cv.traceId=ID-0]
  logged: to the SAPI [cv.traceId=ID-0]
untraced, sampled_only:
refused: error_log() expects at least 1 argument, 0 given
  logged: to a file
  logged: LLLLLLLLLLLL...(5000)
  logged: to the ini file
  logged: to the SAPI
wrapper switched off:
refused: error_log() expects at least 1 argument, 0 given
  logged: to a file
  logged: LLLLLLLLLLLL...(5000)
  logged: to the ini file
  logged: to the SAPI