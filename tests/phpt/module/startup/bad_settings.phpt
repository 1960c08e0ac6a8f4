--TEST--
Warnings for invalid corvatide.tracing, corvatide.trigger_tracing and corvatide.sample_rate (no number: not read as 0)
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

function warnings(string $out): string
{
    $lines = corvatide_lines($out, 'Warning: ');
    return $lines ? implode("\n", preg_replace('/:\d+:/', ':N:', $lines)) : '(no warning)';
}

$cases = [
    ['corvatide.tracing', 'bogus'],
    ['corvatide.tracing', 'Enabled'],
    ['corvatide.tracing', 'enabled'],
    ['corvatide.tracing', 'always'],
    ['corvatide.tracing', 'disabled'],
    ['corvatide.tracing', 'never'],
    ['corvatide.trigger_tracing', 'on'],
    ['corvatide.trigger_tracing', 'enabled'],
    ['corvatide.trigger_tracing', 'disabled'],
    ['corvatide.sample_rate', '-5'],
    ['corvatide.sample_rate', 'abc'],
    ['corvatide.sample_rate', '1e6'],
    ['corvatide.sample_rate', '1000001'],
    ['corvatide.sample_rate', '0'],
    ['corvatide.sample_rate', '1000000'],
];
foreach ($cases as [$key, $value]) {
    $path = corvatide_temp_path();
    $run = corvatide_run('echo "";', ['corvatide.enable_cli' => 1, $key => $value], corvatide_file_reporter($path));
    echo "== $key=$value (", count(corvatide_dump($path)), " events)\n", warnings($run['out']), "\n";
}
?>
--EXPECT--
== corvatide.tracing=bogus (0 events)
Warning: php-7/api:N:php_vorn_config_valid(): corvatide.tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
Warning: php-7/api:N:setup_vorn_configuration(): corvatide.tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
Warning: php-7/api:N:php_vorn_config_valid(): corvatide.tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
== corvatide.tracing=Enabled (0 events)
Warning: php-7/api:N:php_vorn_config_valid(): corvatide.tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
Warning: php-7/api:N:setup_vorn_configuration(): corvatide.tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
Warning: php-7/api:N:php_vorn_config_valid(): corvatide.tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
== corvatide.tracing=enabled (3 events)
(no warning)
== corvatide.tracing=always (3 events)
(no warning)
== corvatide.tracing=disabled (1 events)
(no warning)
== corvatide.tracing=never (1 events)
(no warning)
== corvatide.trigger_tracing=on (3 events)
Warning: php-7/vorn:N:php_vorn_apply_trigger_tracing(): corvatide.trigger_tracing ini setting must be 'enabled' or 'disabled' in Unknown on line 0
== corvatide.trigger_tracing=enabled (3 events)
(no warning)
== corvatide.trigger_tracing=disabled (3 events)
(no warning)
== corvatide.sample_rate=-5 (3 events)
Warning: php-7/api:N:setup_vorn_configuration(): corvatide.sample_rate ini setting must be between 0 and 1000000, not '-5' in Unknown on line 0
== corvatide.sample_rate=abc (3 events)
Warning: php-7/api:N:setup_vorn_configuration(): corvatide.sample_rate ini setting must be between 0 and 1000000, not 'abc' in Unknown on line 0
== corvatide.sample_rate=1e6 (3 events)
Warning: php-7/api:N:setup_vorn_configuration(): corvatide.sample_rate ini setting must be between 0 and 1000000, not '1e6' in Unknown on line 0
== corvatide.sample_rate=1000001 (3 events)
Warning: php-7/api:N:setup_vorn_configuration(): corvatide.sample_rate ini setting must be between 0 and 1000000, not '1000001' in Unknown on line 0
== corvatide.sample_rate=0 (1 events)
(no warning)
== corvatide.sample_rate=1000000 (3 events)
(no warning)
