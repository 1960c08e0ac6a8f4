--TEST--
Samples show where the time goes: a 70/30 split, a hot loop without calls (compiled by the JIT in the _jit run), no wrapper frames
--FILE--
<?php
require __DIR__ . '/../inc/profiler.inc';

$code = <<<'PHP'
function spin($s) { $t = microtime(true); while (microtime(true) - $t < $s) {} }
function seventy() { spin(0.07); }
function thirty() { spin(0.03); }
for ($round = 0; $round < 12; $round++) { seventy(); thirty(); }
function hot() { $x = 0; for ($i = 0; $i < 30000000; $i++) { $x += $i & 7; } return $x; }
echo hot() > 0 ? "hot done\n" : "?\n";
PHP;
$run = profiler_run($code);
echo $run['out'];
$samples = profiler_samples($run['profile']);
$seventy = profiler_share($samples, 'seventy');
$thirty = profiler_share($samples, 'thirty');
$split = $seventy + $thirty > 0 ? 100 * $seventy / ($seventy + $thirty) : 0;
printf("seventy's share of the two within 10 points of 70: %s\n", abs($split - 70) <= 10 ? 'yes' : "no ($split)");
$hot = array_filter($samples, fn ($s) => end($s['stack']) === 'hot');
printf("samples inside the hot loop: %s\n", count($hot) > 0 ? 'yes' : 'no');
$names = array_merge(...array_column($samples, 'stack'));
printf("wrapper frames: %d\n", count(array_filter($names, fn ($n) => str_starts_with($n, '_vorn_'))));
?>
--EXPECT--
hot done
seventy's share of the two within 10 points of 70: yes
samples inside the hot loop: yes
wrapper frames: 0
