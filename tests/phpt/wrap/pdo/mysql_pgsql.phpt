--TEST--
PDO with mysql and pgsql: exec, query, prepare/execute, commit, rollback; flavor from the driver; host from the connection or the DSN, its host entry last too
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless('pdo_mysql', 'pgsql'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
foreach (['mysql' => db_mysql_pdo(), 'pgsql' => db_pgsql_pdo(), 'pgsql, host last' => db_pgsql_pdo(true)] as $name => $db) {
    $db->exec("DROP TABLE IF EXISTS wrap_pdo");
    $db->exec("CREATE TEMPORARY TABLE wrap_pdo (a INT, b VARCHAR(10))");
    $db->beginTransaction();
    $st = $db->prepare("INSERT INTO wrap_pdo VALUES (?, ?)");
    $st->execute([1, 'one']);
    $db->commit();
    $db->beginTransaction();
    $db->exec("DELETE FROM wrap_pdo");
    $db->rollBack();
    echo $name, ': ', json_encode($db->query("SELECT a, b FROM wrap_pdo")->fetchAll(PDO::FETCH_NUM)), "\n";
}
PHP;

$run = wrap_run($code, array_unique(array_merge(WRAP_PDO_MYSQL, WRAP_PDO_PGSQL)), ['corvatide.enable_sanitize_sql' => 0]);
echo $run['out'], $run['err'];
echo str_replace(['"' . wrap_hosts()[0] . '"', '"' . wrap_hosts()[1] . '"'], 'HOST',
    wrap_spans($run['events'], 'php_pdo'));
var_dump(wrap_edges_pair_up($run['events'], 'php_pdo'));
?>
--EXPECT--
mysql: [[1,"one"]]
pgsql: [[1,"one"]]
pgsql, host last: [[1,"one"]]
entry Function="exec" Flavor="mysql" Query="DROP TABLE IF EXISTS wrap_pdo"
exit RemoteHost=HOST
entry Function="exec" Flavor="mysql" Query="CREATE TEMPORARY TABLE wrap_pdo (a INT, b VARCHAR(10))"
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="INSERT INTO wrap_pdo VALUES (?, ?)"
exit QueryArgs=["1","one"] RemoteHost=HOST
entry Function="commit" Flavor="mysql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="exec" Flavor="mysql" Query="DELETE FROM wrap_pdo"
exit RemoteHost=HOST
entry Function="rollback" Flavor="mysql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="SELECT a, b FROM wrap_pdo"
exit RemoteHost=HOST
entry Function="exec" Flavor="pgsql" Query="DROP TABLE IF EXISTS wrap_pdo"
exit RemoteHost=HOST
entry Function="exec" Flavor="pgsql" Query="CREATE TEMPORARY TABLE wrap_pdo (a INT, b VARCHAR(10))"
exit RemoteHost=HOST
entry Function="execute" Flavor="pgsql" Query="INSERT INTO wrap_pdo VALUES (?, ?)"
exit QueryArgs=["1","one"] RemoteHost=HOST
entry Function="commit" Flavor="pgsql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="exec" Flavor="pgsql" Query="DELETE FROM wrap_pdo"
exit RemoteHost=HOST
entry Function="rollback" Flavor="pgsql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="pgsql" Query="SELECT a, b FROM wrap_pdo"
exit RemoteHost=HOST
entry Function="exec" Flavor="pgsql" Query="DROP TABLE IF EXISTS wrap_pdo"
exit RemoteHost=HOST
entry Function="exec" Flavor="pgsql" Query="CREATE TEMPORARY TABLE wrap_pdo (a INT, b VARCHAR(10))"
exit RemoteHost=HOST
entry Function="execute" Flavor="pgsql" Query="INSERT INTO wrap_pdo VALUES (?, ?)"
exit QueryArgs=["1","one"] RemoteHost=HOST
entry Function="commit" Flavor="pgsql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="exec" Flavor="pgsql" Query="DELETE FROM wrap_pdo"
exit RemoteHost=HOST
entry Function="rollback" Flavor="pgsql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="pgsql" Query="SELECT a, b FROM wrap_pdo"
exit RemoteHost=HOST
bool(true)
