--TEST--
Opcache's JIT stays on with the extension; JIT-compiled hot loops and preloaded code (a function, a PDO subclass) reach the wrappers
--SKIPIF--
<?php
if (!file_exists(ini_get('extension_dir') . '/opcache.so')) die('skip opcache not installed');
if (!file_exists(ini_get('extension_dir') . '/pdo_sqlite.so') && !extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not installed');
?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$preload = corvatide_temp_path('.php');
file_put_contents($preload, <<<'PHP'
<?php
class PreloadedDb extends PDO {}
function preloaded_sum(PDO $db, int $n): int {
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $sum += $db->query("SELECT $i")->fetchColumn();
    }
    return $sum;
}
PHP);

$code = <<<'PHP'
$status = opcache_get_status(false);
echo 'jit ', var_export($status['jit']['enabled'] ?? false, true), ' ', var_export($status['jit']['on'] ?? false, true), "\n";
function hot(PDO $db, int $n): int {
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $sum += $db->query("SELECT $i")->fetchColumn();
    }
    return $sum;
}
echo 'hot ', hot(new PDO('sqlite::memory:'), 2000), "\n";
if (function_exists('preloaded_sum')) {
    echo 'preloaded ', preloaded_sum(new PreloadedDb('sqlite::memory:'), 2000), "\n";
}
PHP;

$jit = wrap_jit_ini() + ['zend_extension' => 'opcache'];
$cases = [
    'jit' => $jit,
    'jit, preload' => $jit + ['opcache.preload' => $preload, 'opcache.preload_user' => 'root'],
    'jit, tracing disabled' => $jit + ['opcache.preload' => $preload, 'opcache.preload_user' => 'root',
        'corvatide.tracing' => 'disabled'],
];
foreach ($cases as $name => $ini) {
    // zend_extension must come before the settings of its extension.
    $ini = ['zend_extension' => 'opcache'] + $ini;
    $run = wrap_run($code, WRAP_PDO_SQLITE, $ini);
    $spans = wrap_layer($run['events'], 'php_pdo');
    echo "-- $name: spans ", count($spans), ', edges ', wrap_edges_pair_up($run['events'], 'php_pdo') ? 'ok' : 'broken', "\n";
    // The preloading request of the CLI has no script name: request tracing
    // warns about it (not about anything wrapping does).
    $lines = array_filter(explode("\n", $run['out'] . $run['err']), fn ($line) => $line !== ''
        && !str_contains($line, "couldn't find SCRIPT_NAME") && !str_contains($line, 'empty transaction name'));
    echo implode("\n", $lines), "\n";
}
?>
--EXPECT--
-- jit: spans 4000, edges ok
jit true true
hot 1999000
-- jit, preload: spans 8000, edges ok
jit true true
hot 1999000
preloaded 1999000
-- jit, tracing disabled: spans 0, edges ok
jit true true
hot 1999000
preloaded 1999000
