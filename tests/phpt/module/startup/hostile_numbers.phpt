--TEST--
Start-up numbers that are no numbers, out of range or that would lose every event: one warning naming the setting and the value, and the default is used
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// The start-up options as the debug-log line lists them (debug level 4 from
// the environment, unless the case is about the debug level), and the
// warnings. Each run must end well within the CLI's 2 s reporter wait.
function start(array $ini, array $env): array
{
    $env += ['CORVATIDE_REPORTER' => 'null'];
    $started = microtime(true);
    $run = corvatide_run('echo "ran\n";', $ini + ['corvatide.enable_cli' => 1], $env);
    $options = [];
    foreach (corvatide_lines($run['err'], 'Init options: ') as $line) {
        preg_match_all("/([a-z0-9 ]+?) ('[^']*'|-?\\d+)(?:, |\\s)/", explode('Init options: ', $line)[1], $m);
        $options = array_combine($m[1], $m[2]);
    }
    return [
        'warnings' => preg_replace('/:\d+:/', ':N:', corvatide_lines($run['out'], 'Warning: ')),
        'options' => $options,
        'debug lines' => count(corvatide_lines($run['err'], '[Corvatide-')),
        'ran' => str_contains($run['out'], 'ran') && $run['status'] === 0,
        'seconds' => microtime(true) - $started,
    ];
}

$verbose = ['CORVATIDE_DEBUG_LEVEL' => '4'];
$cases = [
    // [INI, environment, option shown]
    [['corvatide.max_flush_wait_time' => 'abc'], $verbose, 'max flush wait time'],
    [['corvatide.max_flush_wait_time' => '4294967296'], $verbose, 'max flush wait time'],
    [['corvatide.max_flush_wait_time' => '0'], $verbose, 'max flush wait time'],
    [['corvatide.events_flush_batchsize' => '0'], $verbose, 'events flush batch size'],
    [['corvatide.events_flush_interval' => '-3'], $verbose, 'events flush interval'],
    [['corvatide.max_transactions' => '12abc'], $verbose, 'max transactions'],
    [['corvatide.ec2_metadata_timeout' => '5000'], $verbose, 'ec2 metadata timeout'],
    [['corvatide.debug_level' => '-2147483649'], [], null],
    [['corvatide.debug_level' => '9'], [], null],
    [['corvatide.max_ready_wait_time' => 'abc'], $verbose, null],
    [[], $verbose + ['CORVATIDE_EVENTS_FLUSH_BATCH_SIZE' => '0'], 'events flush batch size'],
    [[], $verbose + ['CORVATIDE_FLUSH_MAX_WAIT_TIME' => '99999999999'], 'max flush wait time'],
    [[], $verbose + ['CORVATIDE_BUFSIZE' => str_repeat('9', 5000)], 'bufsize'],
    [[], $verbose + ['CORVATIDE_REPORTER_FILE_SINGLE' => '2'], 'file single'],
    [[], ['CORVATIDE_DEBUG_LEVEL' => '2147483648'], null],
    [[], $verbose + ['CORVATIDE_TOKEN_BUCKET_RATE' => '100'], 'token bucket rate'],
];
foreach ($cases as [$ini, $env, $shown]) {
    $settings = array_merge(array_map(fn ($k, $v) => "$k=$v", array_keys($ini), $ini),
        array_map(fn ($k, $v) => "$k=" . (strlen($v) > 20 ? substr($v, 0, 8) . '...(' . strlen($v) . ')' : $v),
            array_keys($env), $env));
    $r = start($ini, $env);
    echo '== ', implode(' ', array_filter($settings, fn ($s) => $s !== 'CORVATIDE_DEBUG_LEVEL=4')), "\n";
    foreach ($r['warnings'] as $warning) {
        echo "  $warning\n";
    }
    echo '  ', $shown ? "$shown: " . ($r['options'][$shown] ?? 'missing') : "debug lines: {$r['debug lines']}",
        ', ', $r['ran'] ? 'script ran' : 'script did not run', ', ', $r['seconds'] < 1.5 ? 'no wait' : 'waited', "\n";
}
?>
--EXPECTF--
== corvatide.max_flush_wait_time=abc
  Warning: php-7/vorn:N:apply_number(): corvatide.max_flush_wait_time ini setting 'abc' is not a number from 0 to 2147483647 - using 5000 in Unknown on line 0
  max flush wait time: 5000, script ran, no wait
== corvatide.max_flush_wait_time=4294967296
  Warning: php-7/vorn:N:apply_number(): corvatide.max_flush_wait_time ini setting '4294967296' is not a number from 0 to 2147483647 - using 5000 in Unknown on line 0
  max flush wait time: 5000, script ran, no wait
== corvatide.max_flush_wait_time=0
  max flush wait time: 0, script ran, no wait
== corvatide.events_flush_batchsize=0
  Warning: php-7/vorn:N:apply_number(): corvatide.events_flush_batchsize ini setting '0' is not a number from 1 to 2147483647 - using 2000 in Unknown on line 0
  events flush batch size: 2000, script ran, no wait
== corvatide.events_flush_interval=-3
  Warning: php-7/vorn:N:apply_number(): corvatide.events_flush_interval ini setting '-3' is not a number from 0 to 2147483647 - using 2 in Unknown on line 0
  events flush interval: 2, script ran, no wait
== corvatide.max_transactions=12abc
  Warning: php-7/vorn:N:apply_number(): corvatide.max_transactions ini setting '12abc' is not a number from 0 to 2147483647 - using 50 in Unknown on line 0
  max transactions: 50, script ran, no wait
== corvatide.ec2_metadata_timeout=5000
  Warning: php-7/vorn:N:apply_number(): corvatide.ec2_metadata_timeout ini setting '5000' is not a number from 0 to 3000 - using 1000 in Unknown on line 0
  ec2 metadata timeout: 1000, script ran, no wait
== corvatide.debug_level=-2147483649
  Warning: php-7/vorn:N:apply_number(): corvatide.debug_level ini setting '-2147483649' is not a number from -1 to 6 - using 2 in Unknown on line 0
  debug lines: 0, script ran, no wait
== corvatide.debug_level=9
  Warning: php-7/vorn:N:apply_number(): corvatide.debug_level ini setting '9' is not a number from -1 to 6 - using 2 in Unknown on line 0
  debug lines: 0, script ran, no wait
== corvatide.max_ready_wait_time=abc
  Warning: php-7/vorn:N:php_vorn_wait_for_reporter(): corvatide.max_ready_wait_time ini setting 'abc' is not a number from 0 to 2147483647 - using 0 in Unknown on line 0
  debug lines: %d, script ran, no wait
== CORVATIDE_EVENTS_FLUSH_BATCH_SIZE=0
  Warning: php-7/vorn:N:apply_number(): CORVATIDE_EVENTS_FLUSH_BATCH_SIZE '0' is not a number from 1 to 2147483647 - ignored in Unknown on line 0
  events flush batch size: 2000, script ran, no wait
== CORVATIDE_FLUSH_MAX_WAIT_TIME=99999999999
  Warning: php-7/vorn:N:apply_number(): CORVATIDE_FLUSH_MAX_WAIT_TIME '99999999999' is not a number from 0 to 2147483647 - ignored in Unknown on line 0
  max flush wait time: 5000, script ran, no wait
== CORVATIDE_BUFSIZE=99999999...(5000)
  Warning: php-7/vorn:N:apply_number(): CORVATIDE_BUFSIZE '9999999999999999999999999999999999999999999999999999999999999999' is not a number from 1 to 2147483647 - ignored in Unknown on line 0
  bufsize: -1, script ran, no wait
== CORVATIDE_REPORTER_FILE_SINGLE=2
  Warning: php-7/vorn:N:apply_number(): CORVATIDE_REPORTER_FILE_SINGLE '2' is not a number from 0 to 1 - ignored in Unknown on line 0
  file single: 0, script ran, no wait
== CORVATIDE_DEBUG_LEVEL=2147483648
  Warning: php-7/vorn:N:apply_number(): CORVATIDE_DEBUG_LEVEL '2147483648' is not a number from -1 to 6 - ignored in Unknown on line 0
  debug lines: 0, script ran, no wait
== CORVATIDE_TOKEN_BUCKET_RATE=100
  token bucket rate: 100, script ran, no wait
