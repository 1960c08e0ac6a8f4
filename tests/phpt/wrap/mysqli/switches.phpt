--TEST--
mysqli group switches: functions and methods are switched apart ("corvatide.enable_wrap_mysqli", "..._oo"), under "corvatide.enable_wrap"
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless('mysql'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
$link = db_mysqli();
$sum = 0;
for ($i = 0; $i < 20; $i++) {
    $sum += mysqli_query($link, "SELECT 1")->fetch_row()[0] + $link->query("SELECT 2")->fetch_row()[0];
}
echo "sum $sum\n";
PHP;

$cases = [
    'both on' => [],
    'functions off' => ['corvatide.enable_wrap_mysqli' => 0],
    'methods off' => ['corvatide.enable_wrap_mysqli_oo' => 0],
    'both off' => ['corvatide.enable_wrap_mysqli' => 0, 'corvatide.enable_wrap_mysqli_oo' => 0],
    'wrapping off' => ['corvatide.enable_wrap' => 0],
    'pdo off' => ['corvatide.enable_wrap_pdo' => 0],
];
foreach ($cases as $name => $ini) {
    $run = wrap_run($code, WRAP_MYSQLI, $ini + ['corvatide.enable_sanitize_sql' => 0]);
    $queries = array_count_values(array_map(fn ($e) => base64_decode($e['Query']),
        array_filter(wrap_layer($run['events'], 'php_mysqli'), fn ($e) => isset($e['Query']))));
    ksort($queries);
    printf("%-14s %s %s%s\n", $name, trim($run['out']), json_encode($queries), $run['err']);
}
?>
--EXPECT--
both on        sum 60 {"SELECT 1":20,"SELECT 2":20}
functions off  sum 60 {"SELECT 2":20}
methods off    sum 60 {"SELECT 1":20}
both off       sum 60 []
wrapping off   sum 60 []
pdo off        sum 60 {"SELECT 1":20,"SELECT 2":20}
