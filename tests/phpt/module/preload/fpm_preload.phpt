--TEST--
opcache.preload under php-fpm: the preload pseudo-request gets no request behaviour and prints nothing; real requests are traced
--SKIPIF--
<?php
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) {
    die('skip php-fpm is not installed');
}
if (!file_exists(ini_get('extension_dir') . '/opcache.so')) {
    die('skip opcache is not installed');
}
?>
--FILE--
<?php
require __DIR__ . '/../inc/fpm.inc';

// Preloading runs the script once in a pseudo-request of the master (here in
// a child switched to nobody) before any worker starts: no SCRIPT_NAME, no
// REQUEST_URI, output to the master's standard output.
$preload = corvatide_temp_path('.php');
file_put_contents($preload, "<?php\nfunction preloaded(): string { return 'preloaded'; }\n");
chmod($preload, 0644);
$events = corvatide_temp_path();

$fpm = corvatide_fpm_start([
    'zend_extension' => 'opcache',
    'opcache.enable' => 1,
    'opcache.preload' => $preload,
    'opcache.preload_user' => 'nobody',
    'display_errors' => 1,
], corvatide_file_reporter($events));
file_put_contents("{$fpm['docroot']}/index.php", '<?php echo function_exists("preloaded") ? preloaded() : "not preloaded", "\n";');

$response = corvatide_fpm_request($fpm, 'index.php', ['REQUEST_URI' => '/index.php', 'HTTP_HOST' => 'shop.example']);
echo 'response: ', trim(substr($response, strpos($response, "\r\n\r\n") + 4)), "\n";
echo 'response X-Trace: ', preg_match('/^X-Trace: 2B[0-9A-F]{56}01\r$/m', $response) ? 'yes' : 'no', "\n";
usleep(200000);
$stdout = file_get_contents("{$fpm['dir']}/stdout.log");
echo 'php-fpm standard output: ', $stdout === '' ? '(nothing)' : $stdout, "\n";
$log = corvatide_fpm_log($fpm);
echo 'warnings in the logs: ', implode("\n", corvatide_lines($log, 'Warning')) ?: '(none)', "\n";
$labels = array_map(fn ($e) => ($e['Label'] ?? '?') . (isset($e['__Init']) ? ' (start-up)' : ''), corvatide_dump($events));
echo 'events: ', implode(', ', $labels), "\n";
?>
--EXPECT--
response: preloaded
response X-Trace: yes
php-fpm standard output: (nothing)
warnings in the logs: (none)
events: single (start-up), entry, exit
