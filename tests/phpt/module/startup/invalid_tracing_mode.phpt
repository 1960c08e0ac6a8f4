--TEST--
An invalid corvatide.tracing leaves the core library uninitialised in requests too: no reporter starts with compiled-in defaults (the default collector, no service key) behind the configured one's back
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// Scripts that start a trace themselves meet the same check.
$code = 'echo "script ran\n"; var_dump(corvatide_start_trace("custom"));';
foreach (['bogus', 'enabled'] as $mode) {
    $path = corvatide_temp_path();
    foreach (['0', '1'] as $custom) {
        $run = corvatide_run($code, [
            'corvatide.enable_cli' => 1,
            'corvatide.tracing' => $mode,
            'corvatide.use_custom_start_trace' => $custom,
            'zend_extension' => 'opcache',
        ] + wrap_jit_ini(), corvatide_file_reporter($path, ['CORVATIDE_DEBUG_LEVEL' => '4']));
        $reporters = preg_replace('/^.*(>> \w+ Reporter).*$/', '$1', corvatide_lines($run['err'], 'Reporter using'));
        echo "tracing=$mode custom start=$custom: status {$run['status']}, reporters: ",
            implode(', ', $reporters) ?: 'none', "\n";
    }
    echo "  events: ", count(corvatide_dump($path)), "\n";
}
?>
--EXPECT--
tracing=bogus custom start=0: status 0, reporters: none
tracing=bogus custom start=1: status 0, reporters: none
  events: 0
tracing=enabled custom start=0: status 0, reporters: none
tracing=enabled custom start=1: status 0, reporters: none
  events: 9
