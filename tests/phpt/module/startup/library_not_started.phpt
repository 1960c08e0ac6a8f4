--TEST--
Without the core library (CLI tracing not enabled, or an invalid corvatide.tracing), the functions that read its state answer on their own: none starts a reporter with compiled-in defaults (the default collector, no service key)
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$calls = [
    'log trace id' => 'echo corvatide_get_log_trace_id(), "\n";',
    'ready' => 'var_dump(corvatide_is_ready(0));',
    'phpinfo' => 'ob_start(); phpinfo(INFO_MODULES); preg_match("/corvatide support => (.*)/", ob_get_clean(), $m); echo $m[1], "\n";',
];
$settings = [
    'CLI off' => ['corvatide.enable_cli' => 0],
    'invalid mode' => ['corvatide.enable_cli' => 1, 'corvatide.tracing' => 'bogus'],
];
foreach ($settings as $setting => $ini) {
    foreach ($calls as $call => $code) {
        $run = corvatide_run($code, $ini + ['zend_extension' => 'opcache'] + wrap_jit_ini(),
            corvatide_file_reporter(corvatide_temp_path(), ['CORVATIDE_DEBUG_LEVEL' => '4']));
        $reporters = preg_replace('/^.*(>> \w+ Reporter).*$/', '$1', corvatide_lines($run['err'], 'Reporter using'));
        // The invalid mode's start-up warnings are not what this is about.
        $out = array_filter(explode("\n", $run['out']), fn ($line) => trim($line) !== '' && !str_contains($line, 'Warning:'));
        echo "$setting, $call: ", implode(' ', $out), ' | reporters: ', implode(', ', $reporters) ?: 'none', "\n";
    }
}
?>
--EXPECT--
CLI off, log trace id: 0000000000000000000000000000000000000000-0 | reporters: none
CLI off, ready: bool(false) | reporters: none
CLI off, phpinfo: disabled (CLI) | reporters: none
invalid mode, log trace id: 0000000000000000000000000000000000000000-0 | reporters: none
invalid mode, ready: bool(false) | reporters: none
invalid mode, phpinfo: disabled (invalid settings) | reporters: none
