--TEST--
PDO with sqlite: a span's events open with Label, Layer, the backtrace and the memory figures, every call alike
--SKIPIF--
<?php if (!extension_loaded('pdo_sqlite') && !file_exists(ini_get('extension_dir') . '/pdo_sqlite.so')) die('skip pdo_sqlite not installed'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// The first call of a family lays its opening elements out, the later ones
// copy them: both must read as the general writer would write them.
$code = <<<'PHP'
$db = new PDO('sqlite::memory:');
for ($i = 0; $i < 3; $i++) {
    $db->exec("SELECT $i");
}
PHP;
$run = wrap_run($code, WRAP_PDO_SQLITE, ['corvatide.enable_backtrace' => 1]);
echo $run['out'], $run['err'];
foreach (wrap_layer($run['events'], 'php_pdo') as $event) {
    $keys = array_keys($event);
    $opening = array_slice($keys, 2, array_search('Memory-Peak-Real', $keys) - 1);
    $figures = array_map(fn ($key) => $event[$key], array_slice($opening, -4));
    $counted = count(array_filter($figures, fn ($value) => is_int($value) && $value > 0)) === 4;
    echo $event['Label'], ' ', $event['Layer'], ': ', implode(' ', $opening), $counted ? '' : ' (figures missing)', "\n";
}
?>
--EXPECT--
entry php_pdo: Label Layer Backtrace Memory-Used Memory-Used-Real Memory-Peak Memory-Peak-Real
exit php_pdo: Label Layer Memory-Used Memory-Used-Real Memory-Peak Memory-Peak-Real
entry php_pdo: Label Layer Backtrace Memory-Used Memory-Used-Real Memory-Peak Memory-Peak-Real
exit php_pdo: Label Layer Memory-Used Memory-Used-Real Memory-Peak Memory-Peak-Real
entry php_pdo: Label Layer Backtrace Memory-Used Memory-Used-Real Memory-Peak Memory-Peak-Real
exit php_pdo: Label Layer Memory-Used Memory-Used-Real Memory-Peak Memory-Peak-Real
