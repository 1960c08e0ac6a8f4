--TEST--
Start-up under the CLI with enable_cli on: one "__Init" event on the status channel, keys in order
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// so_file names a file that exists in the extension directory, so the
// install timestamp is that file's status-change time.
$installed = glob(PHP_EXTENSION_DIR . '/*.so')[0];
$path = corvatide_temp_path();
$run = corvatide_run('echo "script ran\n";',
    ['corvatide.enable_cli' => 1, 'corvatide.so_file' => basename($installed)],
    corvatide_file_reporter($path));
echo $run['out'];

$events = corvatide_dump($path);
echo count($events), " event\n";
$event = $events[0];
echo implode("\n", array_keys($event)), "\n";
var_dump((bool) preg_match('/^2B[0-9A-F]{58}$/', $event['X-Trace']));
var_dump($event['Layer'], $event['Label'], $event['__Init']);
var_dump($event['PHP.Version'] === PHP_VERSION);
var_dump($event['PHP.Corvatide.Version'], $event['PHP.Debug.Version'], $event['PHP.ZTS.Version']);
var_dump($event['PHP.SAPI.Version']);
var_dump($event['PHP.InstallDirectory'] === PHP_EXTENSION_DIR);
var_dump($event['PHP.InstallTimestamp'] === filectime($installed));
// The child runs the same program as this test: it reports its parent's start.
var_dump($event['PHP.LastRestart'] === filectime('/proc/' . getmypid()));

// The default so_file does not exist in Debian's extension directory.
$path = corvatide_temp_path();
corvatide_run('', ['corvatide.enable_cli' => 1], corvatide_file_reporter($path));
var_dump(corvatide_dump($path)[0]['PHP.InstallTimestamp']);
?>
--EXPECT--
script ran
3 event
_V
X-Trace
Layer
Label
__Init
PHP.Version
PHP.Corvatide.Version
PHP.Debug.Version
PHP.ZTS.Version
PHP.SAPI.Version
PHP.InstallDirectory
PHP.InstallTimestamp
PHP.LastRestart
TID
Timestamp_u
Hostname
bool(true)
string(3) "PHP"
string(6) "single"
bool(true)
bool(true)
string(5) "3.8.2"
bool(false)
bool(false)
string(3) "cli"
bool(true)
bool(true)
bool(true)
int(0)
