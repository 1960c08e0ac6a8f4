--TEST--
mysqli_execute_query and mysqli::execute_query: a php_mysqli span each, with the query and, unsanitized, its parameters
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless('mysql'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
$link = db_mysqli();
echo 'procedural ', mysqli_execute_query($link, "SELECT ? + 1, 'x'", [41])->fetch_row()[0], "\n";
echo 'object ', $link->execute_query("SELECT CONCAT(?, ?)", ['a', 'b'])->fetch_row()[0], "\n";
echo 'no params ', $link->execute_query("SELECT 7")->fetch_row()[0], "\n";
try {
    $link->execute_query("SELECT ?", []);
} catch (Throwable $e) {
    echo get_class($e), "\n";
}
PHP;

foreach ([0, 1] as $mode) {
    echo "-- sanitize $mode\n";
    $run = wrap_run($code, WRAP_MYSQLI, ['corvatide.enable_sanitize_sql' => $mode]);
    echo $run['out'] . $run['err'];
    echo str_replace('"' . wrap_hosts()[0] . '"', 'HOST', wrap_spans($run['events'], 'php_mysqli'));
    var_dump(wrap_edges_pair_up($run['events'], 'php_mysqli'));
}
?>
--EXPECT--
-- sanitize 0
procedural 42
object ab
no params 7
ValueError
entry Function="execute_query" Flavor="mysql" Query="SELECT ? + 1, 'x'" QueryArgs=[41]
exit RemoteHost=HOST
entry Function="execute_query" Flavor="mysql" Query="SELECT CONCAT(?, ?)" QueryArgs=["a","b"]
exit RemoteHost=HOST
entry Function="execute_query" Flavor="mysql" Query="SELECT 7"
exit RemoteHost=HOST
entry Function="execute_query" Flavor="mysql" Query="SELECT ?"
exit
bool(true)
-- sanitize 1
procedural 42
object ab
no params 7
ValueError
entry Function="execute_query" Flavor="mysql" Query="SELECT ? + 0, '?'"
exit RemoteHost=HOST
entry Function="execute_query" Flavor="mysql" Query="SELECT CONCAT(?, ?)"
exit RemoteHost=HOST
entry Function="execute_query" Flavor="mysql" Query="SELECT 0"
exit RemoteHost=HOST
entry Function="execute_query" Flavor="mysql" Query="SELECT ?"
exit
bool(true)
