--TEST--
Laravel under php-fpm: traced and untraced requests alternate in one worker; hooks fire from hot (JIT-compiled) code
--SKIPIF--
<?php
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) die('skip php-fpm is not installed');
?>
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

// The request runs the application's kernel 30 times: hot enough for the
// tracing JIT (inc/wrap.inc) to compile the framework's methods. An
// untraced request keeps its spans without calling the application's
// methods that only feed the events' pairs.
$code = laravel_fixture('8.83.26') . LARAVEL_FRONT . 'for ($i = 0; $i < 30; $i++) {' . "\n"
    . laravel_http_request() . "}\n"
    . 'echo "calls from the hooks: ", $GLOBALS["laravel_calls"], "\n";'
    . 'if (function_exists("opcache_get_status")) echo "jit ", json_encode(opcache_get_status()["jit"]["on"] ?? false), "\n";';

$fpm = wrap_fpm_start([]);
foreach ([true, false, true, false] as $traced) {
    $run = wrap_fpm_run($fpm, $code, $traced);
    $body = $run['body'];
    $answers = substr_count($body, "<view orders.show>\nsent\n");
    $layers = array_count_values(array_column(array_filter(laravel_events($run['events']),
        fn ($e) => $e['Label'] === 'entry'), 'Layer'));
    echo $traced ? 'traced' : 'untraced', ": $answers answers, ", $layers['laravel_controller_execute'] ?? 0,
        ' controller spans, ', $layers['laravel_sql'] ?? 0, ' SQL spans, ',
        str_contains(laravel_tree($run['events']), 'unbalanced') ? 'unbalanced' : 'balanced', ', ',
        laravel_transaction($run['events']) ?? 'no transaction', "\n  ", corvatide_lines($body, 'calls from')[0], "\n";
    if (wrap_jit() && !str_contains($body, 'jit true')) echo "JIT off: $body\n";
}
$said = array_filter(explode("\n", corvatide_fpm_log($fpm)), fn ($line) => $line !== '' && !str_contains($line, 'NOTICE: '));
echo $said ? implode("\n", $said) . "\n" : "quiet log\n";
?>
--EXPECT--
traced: 30 answers, 30 controller spans, 30 SQL spans, balanced, App\Http\Controllers\OrderController.show
  calls from the hooks: 180
untraced: 30 answers, 0 controller spans, 0 SQL spans, balanced, no transaction
  calls from the hooks: 0
traced: 30 answers, 30 controller spans, 30 SQL spans, balanced, App\Http\Controllers\OrderController.show
  calls from the hooks: 180
untraced: 30 answers, 0 controller spans, 0 SQL spans, balanced, no transaction
  calls from the hooks: 0
quiet log
