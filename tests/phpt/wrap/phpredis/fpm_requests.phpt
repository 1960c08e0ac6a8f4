--TEST--
phpredis under php-fpm: traced and untraced requests alternate in one worker; a batch left open at a request's end does not reach the next one
--SKIPIF--
<?php
require __DIR__ . '/../inc/wrap.inc';
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) die('skip php-fpm is not installed');
wrap_skip_unless_cache('redis');
?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// A hot loop (compiled by the JIT in the "_jit" run), then a pipeline that
// the request never executes.
$code = WRAP_CACHE_HELPERS . <<<'PHP'
$r = cache_redis();
$sum = 0;
for ($i = 0; $i < 50; $i++) {
    $r->set('fpm', $i);
    $sum += $r->get('fpm');
}
echo $sum, "\n";
$r->pipeline();
$r->set('left', 'open');
PHP;

$fpm = wrap_fpm_start(WRAP_REDIS);
foreach ([true, false, true, false, true] as $traced) {
    $run = wrap_fpm_run($fpm, $code, $traced);
    $labels = array_count_values(array_column(wrap_layer($run['events'], 'phpredis'), 'Label'));
    ksort($labels);
    echo $traced ? 'traced' : 'untraced', ': ', trim($run['body']), ' ', json_encode($labels), ' ',
        count($run['events']), " events\n";
    if ($traced) {
        // Its own batch: entry and info, no exit.
        echo '  ', implode(' ', array_slice(explode(' ', wrap_labels($run['events'], 'phpredis')), -3)), "\n";
    }
}
// The worker said nothing (php-fpm's own notices aside) and did not die.
$said = array_filter(explode("\n", corvatide_fpm_log($fpm)), fn ($line) => $line !== '' && !str_contains($line, 'NOTICE: '));
echo $said ? implode("\n", $said) . "\n" : "quiet log\n";
?>
--EXPECT--
traced: 1225 {"entry":103,"exit":102,"info":1} 208 events
  exit entry:pipeline info:set
untraced: 1225 [] 0 events
traced: 1225 {"entry":103,"exit":102,"info":1} 208 events
  exit entry:pipeline info:set
untraced: 1225 [] 0 events
traced: 1225 {"entry":103,"exit":102,"info":1} 208 events
  exit entry:pipeline info:set
quiet log
