--TEST--
CLI gate: with enable_cli off nothing starts (no event, no request hooks) and phpinfo says so
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// A missing settings file warns from every traced request start-up: with the
// gate closed there is none.
$ini = ['corvatide.transaction_settings_file' => '/nonexistent/corvatide.ini'];
$code = 'phpinfo(INFO_MODULES);';
foreach ([0, 1] as $enable) {
    $path = corvatide_temp_path();
    $run = corvatide_run($code, $ini + ['corvatide.enable_cli' => $enable],
        corvatide_file_reporter($path, ['CORVATIDE_DEBUG_LEVEL' => '6']));
    echo "enable_cli=$enable: ", count(corvatide_dump($path)), " events, ",
        count(corvatide_lines($run['out'], "File '/nonexistent/corvatide.ini' not found")), " warnings, ",
        count(corvatide_lines($run['err'], 'Init options')), " init log lines\n";
    preg_match('/^corvatide\n\n(.*?)\n\n/ms', $run['out'], $table);
    echo $table[1], "\n";
}

// "corvatide.enable" switches the request hooks only: start-up still runs.
$path = corvatide_temp_path();
$run = corvatide_run('', $ini + ['corvatide.enable_cli' => 1, 'corvatide.enable' => 0], corvatide_file_reporter($path));
echo "enable=0: ", count(corvatide_dump($path)), " events, ",
    count(corvatide_lines($run['out'], 'not found')), " warnings\n";

// With use_custom_start_trace the script starts traces: request start-up
// starts none, so nothing is filtered.
$run = corvatide_run('', $ini + ['corvatide.enable_cli' => 1, 'corvatide.use_custom_start_trace' => 1],
    ['CORVATIDE_REPORTER' => 'null']);
echo "use_custom_start_trace=1: ", count(corvatide_lines($run['out'], 'not found')), " warnings\n";

// Any non-zero low byte opens the gate; 256 has none.
foreach (['2', '256'] as $value) {
    $path = corvatide_temp_path();
    corvatide_run('', ['corvatide.enable_cli' => $value], corvatide_file_reporter($path));
    echo "enable_cli=$value: ", count(corvatide_dump($path)), " events\n";
}
?>
--EXPECTF--
enable_cli=0: 0 events, 0 warnings, 0 init log lines
corvatide support => disabled (CLI)
version => 3.8.2
enable_cli=1: 3 events, 1 warnings, 1 init log lines
corvatide support => enabled
version => 3.8.2
libvorn version => %s
sample rate => 1000000
sample source => vorn default
enable=0: 1 events, 0 warnings
use_custom_start_trace=1: 0 warnings
enable_cli=2: 3 events
enable_cli=256: 0 events
