--TEST--
PHP values as BSON: keys that start with a NUL byte but name no private or protected property are written as they read in C, without a notice to the script
--SKIPIF--
<?php if (!file_exists(ini_get('extension_dir') . '/pdo_sqlite.so') && !extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not installed'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
set_error_handler(function ($type, $message) { echo "script's handler: $message\n"; return true; });
class Kept { private $own = 1; protected $shared = 2; }
$values = [["\0" => 1], ["\0x" => 2], ["\0\0y" => 3], (object) ["\0abc" => 4], ["\0A\0b" => 5], new Kept];
$db = new PDO('sqlite::memory:');
foreach ($values as $value) {
    $stmt = $db->prepare('SELECT ?');
    $stmt->bindValue(1, $value, PDO::PARAM_NULL);
    $stmt->execute();
}
echo "done\n";
PHP;
// Compiled and JIT-compiled, as production runs it.
$run = wrap_run($code, WRAP_PDO_SQLITE,
    ['corvatide.enable_sanitize_sql' => 0, 'zend_extension' => 'opcache'] + wrap_jit_ini());
echo $run['out'], $run['err'];
foreach (wrap_layer($run['events'], 'php_pdo') as $event) {
    if ($event['Label'] === 'exit') echo json_encode($event['QueryArgs'] ?? null), "\n";
}
?>
--EXPECT--
done
[{"":1}]
[{"":2}]
[{"":3}]
[{"":4}]
[{"b":5}]
[{"own":1,"shared":2}]
