--TEST--
Under php-fpm: error events per setting in traced and untraced requests of one worker, an uncaught exception and the memory limit (status 500), error_log() types, the trace id in php-fpm's log when asked
--SKIPIF--
<?php
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) {
    die('skip php-fpm is not installed');
}
?>
--FILE--
<?php
require __DIR__ . '/../inc/fpm.inc';
require __DIR__ . '/../inc/wrap.inc';

$events_path = corvatide_temp_path();
$ini = ['log_errors' => 1, 'display_errors' => 0, 'error_reporting' => E_ALL];
if (wrap_jit()) {
    $ini = ['zend_extension' => 'opcache'] + $ini + wrap_jit_ini();
}
$php_log = corvatide_temp_path('.log');
$fpm = corvatide_fpm_start($ini + ['error_log' => $php_log], corvatide_file_reporter($events_path));
$pages = [
    'warning.php' => 'hex2bin("abc"); echo "ok";',
    'notice.php' => 'trigger_error("a notice", E_USER_NOTICE); echo "ok";',
    'suppressed.php' => '@hex2bin("abc"); echo "ok";',
    'narrowed.php' => 'error_reporting(E_ALL & ~E_WARNING); hex2bin("abc"); echo "ok";',
    'uncaught.php' => 'function deep() { throw new RuntimeException("boom"); } deep();',
    'memory.php' => 'ini_set("memory_limit", "4M"); $keep = []; while (true) { $keep[] = str_repeat("x", 100000); }',
    'error_log.php' => 'error_log("type 0"); error_log("type 4", 4); error_log("type 3", 3, ' . var_export($fpm['dir'] . '/type3.log', true) . '); echo "ok";',
];
foreach ($pages as $page => $code) {
    file_put_contents("{$fpm['docroot']}/$page", "<?php\n$code\n");
}

$unsampled = '2B' . str_repeat('A1', 20) . 'C0FFEE00C0FFEE00' . '00';
$cases = [
    ['warning.php', ''],
    ['warning.php', 'corvatide.log_trace_id=enabled'],
    ['notice.php', ''],
    ['suppressed.php', ''],
    ['suppressed.php', 'corvatide.report_suppressed_errors=1'],
    ['narrowed.php', ''],
    ['narrowed.php', 'corvatide.use_error_reporting=1'],
    ['uncaught.php', 'corvatide.log_trace_id=enabled'],
    ['memory.php', 'corvatide.log_trace_id=enabled'],
    ['error_log.php', 'corvatide.log_trace_id=enabled'],
    ['error_log.php', ''],
];
$offsets = [];
foreach ($cases as [$page, $settings]) {
    foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => $unsampled]] as $kind => $headers) {
        // php-fpm keeps a PHP_VALUE for the worker's later requests: every request sets all of them.
        $value = "corvatide.log_trace_id=disabled\ncorvatide.report_suppressed_errors=0\ncorvatide.use_error_reporting=0\n$settings";
        $response = corvatide_fpm_request($fpm, $page, $headers + ['PHP_VALUE' => $value]);
        preg_match('/^Status: (\d+)/m', $response, $status);
        preg_match('/^X-Trace: 2B([0-9A-F]{40})/m', $response, $task);
        usleep(100000);
        $events = array_values(array_filter(corvatide_dump($events_path),
            fn ($e) => substr($e['X-Trace'], 2, 40) === ($task[1] ?? '')));
        $labels = array_map(fn ($e) => $e['Label'] . (isset($e['PHPErrorCode']) ? "({$e['PHPErrorCode']}"
            . (isset($e['PHPSuppressed']) ? " suppressed {$e['PHPSuppressed']}" : '')
            . (isset($e['ExceptionClass']) ? " {$e['ExceptionClass']}" : '')
            . (isset($e['Backtrace']) ? ' +bt' : '') . ')' : '')
            . (isset($e['Message']) ? "({$e['Message']})" : '')
            . (isset($e['Status']) ? "(status {$e['Status']})" : ''), $events);
        // What PHP logged for this request: its error log, error_log()'s own file, php-fpm's log (type 4).
        $new = [];
        foreach ([$php_log, "{$fpm['dir']}/type3.log", "{$fpm['dir']}/stderr.log"] as $file) {
            $text = (string) @file_get_contents($file);
            $new = array_merge($new, preg_split('/\R|(?<=\])(?=type)/', substr($text, $offsets[$file] ?? 0)));
            $offsets[$file] = strlen($text);
        }
        $new = array_filter($new, fn ($l) => preg_match('/PHP |type \d|thrown/', $l));
        printf("%-15s %-40s %-8s %s %s\n", $page, $settings ?: '(defaults)', $kind, $status[1] ?? '200', implode(', ', $labels) ?: '(no events)');
        foreach ($new as $line) {
            $line = preg_replace(['/^.*?(PHP |type |  thrown)/', '/ in \/\S+/', '/cv\.traceId=[0-9A-F]{40}-([01])/', '/\d{5,}/'], ['$1', ' in F', 'cv.traceId=ID-$1', 'N'], $line);
            echo "    log: $line\n";
        }
    }
}
?>
--EXPECT--
warning.php     (defaults)                               traced   200 entry, error(E_WARNING +bt), exit(status 200)
    log: PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in F on line 2
warning.php     (defaults)                               untraced 200 (no events)
    log: PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in F on line 2
warning.php     corvatide.log_trace_id=enabled           traced   200 entry, error(E_WARNING +bt), exit(status 200)
    log: PHP Warning:  hex2bin(): Hexadecimal input string must have an even length [cv.traceId=ID-1] in F on line 2
warning.php     corvatide.log_trace_id=enabled           untraced 200 (no events)
    log: PHP Warning:  hex2bin(): Hexadecimal input string must have an even length [cv.traceId=ID-0] in F on line 2
notice.php      (defaults)                               traced   200 entry, exit(status 200)
    log: PHP Notice:  a notice in F on line 2
notice.php      (defaults)                               untraced 200 (no events)
    log: PHP Notice:  a notice in F on line 2
suppressed.php  (defaults)                               traced   200 entry, exit(status 200)
suppressed.php  (defaults)                               untraced 200 (no events)
suppressed.php  corvatide.report_suppressed_errors=1     traced   200 entry, error(E_WARNING suppressed 1 +bt), exit(status 200)
suppressed.php  corvatide.report_suppressed_errors=1     untraced 200 (no events)
narrowed.php    (defaults)                               traced   200 entry, error(E_WARNING +bt), exit(status 200)
narrowed.php    (defaults)                               untraced 200 (no events)
narrowed.php    corvatide.use_error_reporting=1          traced   200 entry, exit(status 200)
narrowed.php    corvatide.use_error_reporting=1          untraced 200 (no events)
uncaught.php    corvatide.log_trace_id=enabled           traced   500 entry, error(E_ERROR RuntimeException +bt), exit(status 500)
    log: PHP Fatal error:  Uncaught RuntimeException: boom in F
    log:   thrown [cv.traceId=ID-1] in F on line 2
uncaught.php    corvatide.log_trace_id=enabled           untraced 500 (no events)
    log: PHP Fatal error:  Uncaught RuntimeException: boom in F
    log:   thrown [cv.traceId=ID-0] in F on line 2
memory.php      corvatide.log_trace_id=enabled           traced   500 entry, error(E_ERROR), exit(status 500)
    log: PHP Fatal error:  Allowed memory size of N bytes exhausted (tried to allocate N bytes) in F on line 2
memory.php      corvatide.log_trace_id=enabled           untraced 500 (no events)
    log: PHP Fatal error:  Allowed memory size of N bytes exhausted (tried to allocate N bytes) in F on line 2
error_log.php   corvatide.log_trace_id=enabled           traced   200 entry, error_log(type 0), error_log(type 4), error_log(type 3), exit(status 200)
    log: type 0 [cv.traceId=ID-1]
    log: type 3 [cv.traceId=ID-1]
    log: PHP message: type 4 [cv.traceId=ID-1]
error_log.php   corvatide.log_trace_id=enabled           untraced 200 (no events)
    log: type 0 [cv.traceId=ID-0]
    log: type 3 [cv.traceId=ID-0]
    log: PHP message: type 4 [cv.traceId=ID-0]
error_log.php   (defaults)                               traced   200 entry, error_log(type 0), error_log(type 4), error_log(type 3), exit(status 200)
    log: type 0
    log: type 3
    log: PHP message: type 4
error_log.php   (defaults)                               untraced 200 (no events)
    log: type 0
    log: type 3
    log: PHP message: type 4