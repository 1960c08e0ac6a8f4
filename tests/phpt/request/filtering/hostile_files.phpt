--TEST--
Transaction filtering: a settings file that another user could write, that is no regular file or that is too large is not used, with one warning, and nothing hangs
--SKIPIF--
<?php
if (trim((string) shell_exec('id -u')) !== '0') {
    die('skip needs root to give a file to another user');
}
?>
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// Every file below holds the same rule: stylesheets are not traced. When a
// file is used the request of /site.css gets result 0; when it is refused,
// result 1 (no rules) and one warning naming the file and the rule.
$rule = "[assets]\ntype = url\nextensions = \"css\"\ntracing = disabled\n";
$dir = corvatide_temp_path('-dir');
mkdir($dir, 0700);
register_shutdown_function(fn () => exec('rm -rf ' . escapeshellarg($dir)));

function settings(string $name, string $content, int $mode = 0644): string
{
    global $dir;
    $path = "$dir/$name";
    file_put_contents($path, $content);
    chmod($path, $mode);
    return $path;
}

$cases = [
    'safe file' => settings('safe.ini', $rule),
    'group-writable file' => settings('group.ini', $rule, 0664),
    'world-writable file' => settings('world.ini', $rule, 0666),
    'another user\'s file' => settings('nobody.ini', $rule),
    'file in a directory others can write' => (function () use ($dir, $rule) {
        mkdir("$dir/open", 0700);
        chmod("$dir/open", 0777);
        return settings('open/rules.ini', $rule);
    })(),
    'FIFO' => (function () use ($dir) {
        exec('mkfifo ' . escapeshellarg("$dir/fifo.ini"));
        return "$dir/fifo.ini";
    })(),
    'directory' => $dir,
    'device' => '/dev/zero',
    'file over 1 MB' => settings('large.ini', $rule . str_repeat("; padding\n", 110000)),
    'one 50 MB value' => settings('value.ini', $rule . 'v = "' . str_repeat('x', 50 << 20) . "\"\n"),
    'missing file' => "$dir/missing.ini",
    'file too large for memory_limit' => settings('many.ini', str_repeat("[s]\na=b\n", 100000) . $rule),
];
chown($cases['another user\'s file'], 65534);
$more_ini = ['file too large for memory_limit' => ['memory_limit' => '8M']];

foreach ($cases as $name => $file) {
    $start = microtime(true);
    $run = corvatide_run('echo "script ran\n";', [
        'corvatide.enable_cli' => 1,
        'corvatide.transaction_settings_file' => $file,
    ] + ($more_ini[$name] ?? []), ['CORVATIDE_REPORTER' => 'null', 'CORVATIDE_DEBUG_LEVEL' => '6', 'REQUEST_URI' => '/site.css',
        'HTTP_HOST' => 'shop.example']);
    $lines = corvatide_lines($run['err'], 'Transaction filtering');
    $result = preg_replace('/^.*Transaction filtering: (.*?) \[api:\d+\].*$/', '$1', end($lines) ?: 'no filtering');
    echo "$name: $result, status {$run['status']}, ", microtime(true) - $start < 10 ? 'in time' : 'slow', "\n";
    foreach (corvatide_lines($run['out'], 'Warning: ') as $warning) {
        echo '  ', str_replace($dir, 'DIR', $warning), "\n";
    }
    echo '  ', implode(' ', corvatide_lines($run['out'], 'script ran')), "\n";
}
?>
--EXPECTF--
safe file: 'http://shop.example/site.css' disabled, mode -1, status 0, in time
  script ran
group-writable file: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/group.ini' not used: 'DIR/group.ini' is writable by group or others (mode 0664). Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
world-writable file: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/world.ini' not used: 'DIR/world.ini' is writable by group or others (mode 0666). Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
another user's file: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/nobody.ini' not used: 'DIR/nobody.ini' is owned by uid 65534, not by root or uid 0. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
file in a directory others can write: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/open/rules.ini' not used: directory 'DIR/open' is writable by group or others (mode 0777) and not sticky. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
FIFO: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/fifo.ini' not used: 'DIR/fifo.ini' is a FIFO, not a regular file. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
directory: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR' not used: 'DIR' is a directory, not a regular file. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
device: mode -1, result 1, status 0, in time
  Warning: Transaction settings file '/dev/zero' not used: '/dev/zero' is a device, not a regular file. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
file over 1 MB: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/large.ini' not used: 'DIR/large.ini' holds %d bytes, more than the 1048576 allowed. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
one 50 MB value: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/value.ini' not used: 'DIR/value.ini' holds %d bytes, more than the 1048576 allowed. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
missing file: mode -1, result 1, status 0, in time
  Warning: File 'DIR/missing.ini' not found. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
file too large for memory_limit: mode -1, result 1, status 0, in time
  Warning: Transaction settings file 'DIR/many.ini' not used: parsing its %d bytes could exceed memory_limit. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  script ran
