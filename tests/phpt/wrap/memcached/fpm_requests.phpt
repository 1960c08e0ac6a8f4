--TEST--
memcached under php-fpm: traced and untraced requests alternate in one worker, host look-ups on and off
--SKIPIF--
<?php
require __DIR__ . '/../inc/wrap.inc';
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) die('skip php-fpm is not installed');
wrap_skip_unless_cache('memcached');
?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// A hot loop (compiled by the JIT in the "_jit" run) over keys of both servers.
$code = WRAP_CACHE_HELPERS . <<<'PHP'
ini_set('corvatide.enable_memcached_hosts', $_GET['hosts'] ?? '1');
$m = cache_memcached();
$sum = 0;
for ($i = 0; $i < 50; $i++) {
    $m->set("fpm$i", $i);
    $sum += $m->get("fpm$i");
}
echo $sum, "\n";
PHP;

$fpm = wrap_fpm_start(WRAP_MEMCACHED);
foreach ([[true, 1], [false, 1], [true, 0], [false, 0], [true, 1]] as [$traced, $hosts]) {
    $run = wrap_fpm_run($fpm, "\$_GET['hosts'] = '$hosts';\n" . $code, $traced);
    $spans = wrap_layer($run['events'], 'memcached');
    $hosts_seen = array_count_values(array_map('base64_decode', array_column($spans, 'RemoteHost')));
    ksort($hosts_seen);
    echo $traced ? 'traced' : 'untraced', " hosts=$hosts: ", trim($run['body']), ' ', count($spans), ' events, hosts ',
        json_encode($hosts_seen), ', edges ', wrap_edges_pair_up($run['events'], 'memcached') ? 'ok' : 'broken', "\n";
}
// The worker said nothing (php-fpm's own notices aside) and did not die.
$said = array_filter(explode("\n", corvatide_fpm_log($fpm)), fn ($line) => $line !== '' && !str_contains($line, 'NOTICE: '));
echo $said ? implode("\n", $said) . "\n" : "quiet log\n";
?>
--EXPECT--
traced hosts=1: 1225 200 events, hosts {"127.0.0.1":52,"localhost":48}, edges ok
untraced hosts=1: 1225 0 events, hosts [], edges ok
traced hosts=0: 1225 200 events, hosts [], edges ok
untraced hosts=0: 1225 0 events, hosts [], edges ok
traced hosts=1: 1225 200 events, hosts {"127.0.0.1":52,"localhost":48}, edges ok
quiet log