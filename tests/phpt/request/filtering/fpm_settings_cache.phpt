--TEST--
Under php-fpm: a settings file is parsed once per process and path; a missing one warns on every request, an unsafe one once
--SKIPIF--
<?php
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) {
    die('skip php-fpm is not installed');
}
?>
--FILE--
<?php
require __DIR__ . '/../inc/fpm.inc';

$rule = "[assets]\ntype = url\nextensions = \"css\"\ntracing = %s\n";
$first = corvatide_temp_path('.ini');
$second = corvatide_temp_path('.ini');
file_put_contents($first, sprintf($rule, 'disabled'));
file_put_contents($second, sprintf($rule, 'enabled'));
$unsafe = corvatide_temp_path('.ini');
file_put_contents($unsafe, sprintf($rule, 'disabled'));
chmod($unsafe, 0666);
$events = corvatide_temp_path();

$fpm = corvatide_fpm_start(['corvatide.transaction_settings_file' => $first],
    corvatide_file_reporter($events, ['CORVATIDE_DEBUG_LEVEL' => '6']));
file_put_contents("{$fpm['docroot']}/index.php", '<?php echo "served\n";');

function request(array $fpm, string $uri, array $params = []): void
{
    $before = count(corvatide_lines(corvatide_fpm_log($fpm), 'Transaction filtering'));
    $response = corvatide_fpm_request($fpm, 'index.php', ['REQUEST_URI' => $uri, 'HTTP_HOST' => 'shop.example'] + $params);
    $body = substr($response, strpos($response, "\r\n\r\n") + 4);
    usleep(100000); // the worker's stderr reaches the log through the master
    $lines = array_slice(corvatide_lines(corvatide_fpm_log($fpm), 'Transaction filtering'), $before);
    echo "$uri: ", implode(' | ', preg_replace('/^.*Transaction filtering: (.*?) \[api:\d+\].*$/', '$1', $lines)), "\n";
    foreach (explode("\n", trim($body)) as $line) {
        if ($line !== '') {
            echo '  ', preg_replace('#/\S+\.ini#', 'FILE', $line), "\n";
        }
    }
}

request($fpm, '/a.css');
// The file changes; the worker keeps what it parsed.
file_put_contents($first, sprintf($rule, 'enabled'));
request($fpm, '/b.css');
request($fpm, '/c.js');
// Another path is parsed on first use.
request($fpm, '/d.css', ['PHP_VALUE' => "corvatide.transaction_settings_file=$second"]);
request($fpm, '/e.css', ['PHP_VALUE' => "corvatide.transaction_settings_file=$first.missing"]);
request($fpm, '/f.css', ['PHP_VALUE' => "corvatide.transaction_settings_file=$first.missing"]);
// Anybody could have written it: not used, and said so once per process.
request($fpm, '/g.css', ['PHP_VALUE' => "corvatide.transaction_settings_file=$unsafe"]);
request($fpm, '/h.css', ['PHP_VALUE' => "corvatide.transaction_settings_file=$unsafe"]);

$init = corvatide_dump($events)[0];
echo "start-up event: {$init['PHP.SAPI.Version']}, __Init ", var_export($init['__Init'], true), "\n";
?>
--EXPECT--
/a.css: 'http://shop.example/a.css' disabled, mode -1
  served
/b.css: 'http://shop.example/b.css' disabled, mode -1
  served
/c.js: mode -1, result 1
  served
/d.css: 'http://shop.example/d.css' enabled, mode -1
  served
/e.css: mode -1, result 1
  Warning: File 'FILE.missing' not found. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  served
/f.css: mode -1, result 1
  Warning: File 'FILE.missing' not found. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  served
/g.css: mode -1, result 1
  Warning: Transaction settings file 'FILE' not used: 'FILE' is writable by group or others (mode 0666). Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
  served
/h.css: mode -1, result 1
  served
start-up event: fpm-fcgi, __Init true
