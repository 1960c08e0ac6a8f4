--TEST--
CORVATIDE_COLLECTOR that cannot be meant as written: a warning naming it, no reporter, no start-up wait, the script runs
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

$cases = [':::::', 'localhost:abc', 'localhost:99999', str_repeat('h', 5000) . ':443', 'bad host'];
foreach ($cases as $collector) {
    $started = microtime(true);
    $run = corvatide_run('echo "script ran\n";', ['corvatide.enable_cli' => 1], ['CORVATIDE_COLLECTOR' => $collector]);
    $seconds = microtime(true) - $started;
    echo '== ', strlen($collector) > 40 ? substr($collector, 0, 8) . '...(' . strlen($collector) . ')' : $collector, "\n";
    foreach (corvatide_lines($run['err'], 'Corvatide-') as $line) {
        echo '  ', preg_replace(['/^\[[^\]]*\] /', '/ \[[^\]]*\] \[Corvatide-.*$/', '/h{20,}/'], ['', '', 'hhh...'], $line), "\n";
    }
    echo '  ', trim($run['out']), ', ', $seconds < 1.5 ? 'no wait' : "waited $seconds s", "\n";
}
?>
--EXPECT--
== :::::
  Collector address ':::::' not valid: no host name - the reporter is not started
  Library initialisation failed (11): requests are not traced
  No valid reporter found
  script ran, no wait
== localhost:abc
  Collector address 'localhost:abc' not valid: the port is not a number - the reporter is not started
  Library initialisation failed (11): requests are not traced
  No valid reporter found
  script ran, no wait
== localhost:99999
  Collector address 'localhost:99999' not valid: the port is not from 1 to 65535 - the reporter is not started
  Library initialisation failed (11): requests are not traced
  No valid reporter found
  script ran, no wait
== hhhhhhhh...(5004)
  Collector address 'hhh...' not valid: host name longer than 99 characters - the reporter is not started
  Library initialisation failed (11): requests are not traced
  No valid reporter found
  script ran, no wait
== bad host
  Collector address 'bad host' not valid: a host name holds letters, digits, '-', '.' and '_' only - the reporter is not started
  Library initialisation failed (11): requests are not traced
  No valid reporter found
  script ran, no wait
