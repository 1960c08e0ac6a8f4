--TEST--
Text backtraces: argument renderings, internal frames, a script's own frames with invalid ones, and 10,000 frames cut to 128 before they are built
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
class Plain {}
function f($a, $b, $c, $d, ...$more) { corvatide_log('', 'types', null, true); }
ini_set('precision', 5);
f(1, 'abc', [1, 2], null, 3.14159265, false, true, new Plain, STDERR, fn () => 1);
array_map(function ($x) { corvatide_log('', 'internal', null, true); }, [1]);
corvatide_log('', 'given', null, [['function' => 'given', 'file' => 'x.php', 'line' => 3, 'args' => ['s', 2]], 'junk',
    ['class' => 'K', 'type' => '::', 'function' => 'inner', 'line' => 'nine'], (object) ['function' => 'obj', 'file' => 'y.php']]);
function down($n) { return $n ? down($n - 1) : corvatide_log('', 'deep', null, true); }
down(10000);
PHP;
$run = wrap_run($code, [], []);
echo $run['out'], $run['err'];
foreach ($run['events'] as $e) {
    if (!in_array($e['Label'], ['types', 'internal', 'given', 'deep'], true)) {
        continue;
    }
    $text = preg_replace('/\/tmp\/\S+\.php/', 'F', $e['Backtrace'] ?? '(none)');
    if ($e['Label'] === 'deep') {
        $lines = explode("\n", rtrim($text, "\n"));
        printf("deep: %d lines, first %s, last %s%s\n", count($lines), $lines[0], end($lines), str_ends_with($text, "\n") ? " (ends with a newline: {main} did not fit)" : "");
    } else {
        echo "{$e['Label']}:\n$text\n";
    }
}
?>
--EXPECT--
types:
#0 F(3): corvatide_log(String, String, NULL, true)
#1 F(5): f(1, String, Array, NULL, 3.1416, false, true, Object(Plain), Resource id #3, Object(Closure))
#2 {main}
internal:
#0 F(6): corvatide_log(String, String, NULL, true)
#1 [internal function]: {closure}(1)
#2 F(6): array_map(Object(Closure), Array)
#3 {main}
given:
#0 x.php(3): given(String, 2)
[invalid frame]
#1 [internal function]: K::inner()
#2 y.php(0): obj()
#3 {main}
deep: 128 lines, first #0 F(9): corvatide_log(String, String, NULL, true), last #127 F(9): down(126) (ends with a newline: {main} did not fit)
