--TEST--
Which calls are traced: per-group switches, untraced requests, an absent extension; no wrapper names exist
--SKIPIF--
<?php if (!file_exists(ini_get('extension_dir') . '/pdo_sqlite.so') && !extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not installed'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// The same calls in every case; what they return must not depend on it.
$code = <<<'PHP'
if (!class_exists('PDO')) {
    echo "no PDO\n";
} else {
    $db = new PDO('sqlite::memory:');
    $sum = 0;
    for ($i = 0; $i < 50; $i++) {
        $sum += $db->query("SELECT $i")->fetchColumn();
    }
    echo "sum $sum\n";
}
var_dump(function_exists('_vorn_wrapped_mysqli_query'), class_exists('vorn', false));
PHP;

$unsampled = '2B' . str_repeat('A1', 20) . 'C0FFEE00C0FFEE00' . '00';
$cases = [
    'traced' => [WRAP_PDO_SQLITE, [], []],
    'pdo switch off' => [WRAP_PDO_SQLITE, ['corvatide.enable_wrap_pdo' => 0], []],
    'wrapping off' => [WRAP_PDO_SQLITE, ['corvatide.enable_wrap' => 0], []],
    'mysqli switches off' => [WRAP_PDO_SQLITE, ['corvatide.enable_wrap_mysqli' => 0, 'corvatide.enable_wrap_mysqli_oo' => 0], []],
    'untraced request' => [WRAP_PDO_SQLITE, [], ['HTTP_X_TRACE' => $unsampled]],
    'tracing disabled' => [WRAP_PDO_SQLITE, ['corvatide.tracing' => 'disabled'], []],
    'PDO not loaded' => [[], [], []],
];
foreach ($cases as $name => [$extensions, $ini, $env]) {
    $run = wrap_run($code, $extensions, $ini, $env);
    $spans = wrap_layer($run['events'], 'php_pdo');
    printf("%-20s %s spans %d, events %d, edges %s%s\n", $name, trim(strtok($run['out'], "\n")), count($spans),
        count($run['events']), wrap_edges_pair_up($run['events'], 'php_pdo') ? 'ok' : 'broken',
        $run['err'] === '' ? '' : ", stderr: {$run['err']}");
    if ($name === 'traced') {
        echo substr($run['out'], strpos($run['out'], "\n") + 1);
    }
}
?>
--EXPECT--
traced               sum 1225 spans 100, events 102, edges ok
bool(false)
bool(false)
pdo switch off       sum 1225 spans 0, events 2, edges ok
wrapping off         sum 1225 spans 0, events 2, edges ok
mysqli switches off  sum 1225 spans 100, events 102, edges ok
untraced request     sum 1225 spans 0, events 0, edges ok
tracing disabled     sum 1225 spans 0, events 0, edges ok
PDO not loaded       no PDO spans 0, events 2, edges ok
