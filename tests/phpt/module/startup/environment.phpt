--TEST--
Start-up options: INI values first, CORVATIDE_* variables replace them when they pass their test
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// The options as the extension's debug-log line at start-up lists them.
function init_options(array $ini, array $env): array
{
    $path = corvatide_temp_path();
    $run = corvatide_run('', $ini + ['corvatide.enable_cli' => 1], corvatide_file_reporter($path, $env));
    $line = corvatide_lines($run['err'], 'Init options: ');
    if (count($line) !== 1) {
        return ['error' => $run['err']];
    }
    preg_match_all("/([a-z0-9 ]+?) ('[^']*'|-?\\d+)(?:, |\\s)/", explode('Init options: ', $line[0])[1], $m);
    return array_combine($m[1], $m[2]);
}

function show(string $case, array $options, array $keys): void
{
    echo "== $case\n";
    foreach ($keys as $key) {
        echo "$key: ", $options[$key] ?? '(missing) ' . ($options['error'] ?? ''), "\n";
    }
}

$ini = [
    'corvatide.service_key' => 'token:Ini Service',
    'corvatide.debug_level' => '4',
    'corvatide.hostname_alias' => 'ini-alias',
    'corvatide.max_transactions' => '9',
    'corvatide.max_flush_wait_time' => '11',
    'corvatide.events_flush_interval' => '12',
    'corvatide.events_flush_batchsize' => '13',
    'corvatide.ec2_metadata_timeout' => '14',
];
$from_ini = ['service', 'debug level', 'hostname alias', 'max transactions', 'max flush wait time',
    'events flush interval', 'events flush batch size', 'ec2 metadata timeout'];
$env_only = ['trusted path', 'log name', 'bufsize', 'histogram precision', 'token bucket capacity',
    'token bucket rate', 'file single', 'trace metrics'];

show('INI only', init_options($ini, []), array_merge(['reporter'], $from_ini));
$log = corvatide_temp_path('.log');
show('environment over INI', init_options($ini, [
    'CORVATIDE_SERVICE_KEY' => 'token2:Env Service',
    'CORVATIDE_DEBUG_LEVEL' => '5',
    'CORVATIDE_HOSTNAME_ALIAS' => 'env-alias',
    'CORVATIDE_MAX_TRANSACTIONS' => '21',
    'CORVATIDE_FLUSH_MAX_WAIT_TIME' => '22',
    'CORVATIDE_EVENTS_FLUSH_INTERVAL' => '23',
    'CORVATIDE_EVENTS_FLUSH_BATCH_SIZE' => '24',
    'CORVATIDE_EC2_METADATA_TIMEOUT' => '25',
    'CORVATIDE_TRUSTEDPATH' => '/tmp/trusted.pem',
    'CORVATIDE_LOGNAME' => $log,
    'CORVATIDE_BUFSIZE' => '26',
    'CORVATIDE_HISTOGRAM_PRECISION' => '3',
    'CORVATIDE_TOKEN_BUCKET_CAPACITY' => '27',
    'CORVATIDE_TOKEN_BUCKET_RATE' => '28',
    'CORVATIDE_REPORTER_FILE_SINGLE' => '1',
    'CORVATIDE_TRACE_METRICS' => 'false',
]), array_merge($from_ini, $env_only));
// A number counts only when it is digits alone (each refusal also warns).
show('numbers that do not start with a digit', init_options($ini, [
    'CORVATIDE_DEBUG_LEVEL' => '-1',
    'CORVATIDE_MAX_TRANSACTIONS' => ' 5',
    'CORVATIDE_EC2_METADATA_TIMEOUT' => 'x7',
    'CORVATIDE_BUFSIZE' => '12abc',
]), ['debug level', 'max transactions', 'ec2 metadata timeout', 'bufsize']);
// Present counts, even empty.
show('empty service key and alias', init_options($ini, [
    'CORVATIDE_SERVICE_KEY' => '',
    'CORVATIDE_HOSTNAME_ALIAS' => '',
]), ['service', 'hostname alias']);
// Only exactly "true" and "false" change trace metrics.
$default = init_options($ini, [])['trace metrics'];
foreach (['true', 'false', 'TRUE', '0', 'FALSE'] as $value) {
    $metrics = init_options($ini, ['CORVATIDE_TRACE_METRICS' => $value])['trace metrics'];
    echo "trace metrics '$value': ", in_array($value, ['true', 'false']) || $metrics !== $default ? $metrics : 'default', "\n";
}
// An empty INI alias is none; a name needing no change stays as it is.
show('no alias', init_options(['corvatide.service_key' => 'token:svc', 'corvatide.debug_level' => 4], []),
    ['service', 'hostname alias']);
?>
--EXPECTF--
== INI only
reporter: 'file'
service: 'ini-service'
debug level: 4
hostname alias: 'ini-alias'
max transactions: 9
max flush wait time: 11
events flush interval: 12
events flush batch size: 13
ec2 metadata timeout: 14
== environment over INI
service: 'env-service'
debug level: 5
hostname alias: 'env-alias'
max transactions: 21
max flush wait time: 22
events flush interval: 23
events flush batch size: 24
ec2 metadata timeout: 25
trusted path: '/tmp/trusted.pem'
log name: '%s.log'
bufsize: 26
histogram precision: 3
token bucket capacity: 27
token bucket rate: 28
file single: 1
trace metrics: 0
== numbers that do not start with a digit
debug level: 4
max transactions: 9
ec2 metadata timeout: 14
bufsize: -1
== empty service key and alias
service: '(none)'
hostname alias: ''
trace metrics 'true': 1
trace metrics 'false': 0
trace metrics 'TRUE': default
trace metrics '0': default
trace metrics 'FALSE': default
== no alias
service: 'svc'
hostname alias: '(none)'
