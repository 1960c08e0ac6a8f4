--TEST--
Transaction filtering: with parse_ini_file() disabled the settings file is not used, with one warning, and requests still run
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$settings = corvatide_temp_path('.ini');
file_put_contents($settings, "[assets]\ntype = url\nextensions = \"css\"\ntracing = disabled\n");
foreach (['' => 'parser available', 'parse_ini_file' => 'parser disabled'] as $disabled => $name) {
    $run = corvatide_run('echo "script ran\n";', [
        'corvatide.enable_cli' => 1,
        'corvatide.transaction_settings_file' => $settings,
        'disable_functions' => $disabled,
        'zend_extension' => 'opcache',
    ] + wrap_jit_ini(), ['CORVATIDE_REPORTER' => 'null', 'CORVATIDE_DEBUG_LEVEL' => '6', 'REQUEST_URI' => '/site.css',
        'HTTP_HOST' => 'shop.example']);
    $lines = corvatide_lines($run['err'], 'Transaction filtering');
    $result = preg_replace('/^.*Transaction filtering: (.*?) \[api:\d+\].*$/', '$1', end($lines) ?: 'no filtering');
    echo "$name: $result, status {$run['status']}\n";
    foreach (array_merge(corvatide_lines($run['out'], 'Fatal error'), corvatide_lines($run['out'], 'Warning: ')) as $line) {
        echo '  ', str_replace($settings, 'FILE', $line), "\n";
    }
    echo '  ', implode(' ', corvatide_lines($run['out'], 'script ran')), "\n";
}
?>
--EXPECT--
parser available: 'http://shop.example/site.css' disabled, mode -1, status 0
  script ran
parser disabled: mode -1, result 1, status 0
  Warning: Transaction settings file 'FILE' not used: parse_ini_file() is disabled. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
