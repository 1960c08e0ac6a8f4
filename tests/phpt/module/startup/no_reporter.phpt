--TEST--
A reporter the library refuses: start-up logs it, sends nothing, and requests run untraced
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// An unknown name fails like any reporter that cannot be created.
$run = corvatide_run('echo "script ran\n"; phpinfo(INFO_MODULES);', ['corvatide.enable_cli' => 1],
    ['CORVATIDE_REPORTER' => 'no-such-reporter']);
echo implode("\n", corvatide_lines($run['out'], 'script ran')), "\n";
echo implode("\n", corvatide_lines($run['out'], 'corvatide support')), "\n";
$log = array_filter(explode("\n", $run['err']), fn ($l) => preg_match('/Invalid Vorn protocol|initialisation failed/', $l));
echo implode("\n", preg_replace('/^\[[^]]*\] (.*?) \[[^]]*:\d+\] \[Corvatide.*$/', '$1', $log)), "\n";
echo "exit status {$run['status']}\n";
?>
--EXPECT--
script ran
corvatide support => enabled
Invalid Vorn protocol 'no-such-reporter' in INI - aborting
Library initialisation failed (2): requests are not traced
exit status 0
