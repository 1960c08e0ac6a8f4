--TEST--
PDO with sqlite: exec, query, prepare/execute, commit, rollback become php_pdo spans with flavor, query, host
--SKIPIF--
<?php if (!extension_loaded('pdo_sqlite') && !file_exists(ini_get('extension_dir') . '/pdo_sqlite.so')) die('skip pdo_sqlite not installed'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$file = corvatide_temp_path('.db');
$code = <<<'PHP'
$db = new PDO('sqlite:' . getenv('DB_FILE'));
$db->exec("CREATE TABLE t (a INTEGER, b TEXT)");
$st = $db->prepare("INSERT INTO t VALUES (:a, :b)");
$st->bindValue(':a', 7, PDO::PARAM_INT);
$st->bindValue(':b', "seven");
var_dump($st->execute());
var_dump($db->prepare("INSERT INTO t VALUES (?, ?)")->execute([8, null]));
$db->beginTransaction();
$db->exec("DELETE FROM t");
$db->rollBack();
$db->beginTransaction();
$db->commit();
var_dump($db->query("SELECT a, b FROM t ORDER BY a")->fetchAll(PDO::FETCH_NUM));
PHP;

foreach (['sanitizing off' => 0] as $name => $mode) {
    echo "-- $name\n";
    $run = wrap_run($code, WRAP_PDO_SQLITE, ['corvatide.enable_sanitize_sql' => $mode], ['DB_FILE' => $file]);
    echo $run['out'], $run['err'];
    echo str_replace($file, 'DB_FILE', wrap_spans($run['events'], 'php_pdo'));
    var_dump(wrap_edges_pair_up($run['events'], 'php_pdo'));
}

// Each connection's host is its PDO object's, also when objects are freed
// and new ones take their place, or a constructor runs again on one.
$code = <<<'PHP'
$a = new PDO('sqlite:' . getenv('DB_FILE'));
$a->exec("SELECT 1");
$st = $a->query("SELECT 2");
unset($a);
$st->execute();
unset($st);
foreach (['sqlite::memory:', 'sqlite:' . getenv('DB_FILE'), 'sqlite::memory:'] as $source) {
    $b = new PDO($source);
    $b->exec("SELECT 3");
}
try {
    $b->__construct('sqlite:' . getenv('DB_FILE'));
    $b->exec("SELECT 4");
} catch (Error $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
PHP;
echo "-- objects come and go\n";
$run = wrap_run($code, WRAP_PDO_SQLITE, [], ['DB_FILE' => $file]);
echo $run['out'], $run['err'], str_replace($file, 'DB_FILE', wrap_spans($run['events'], 'php_pdo'));
?>
--EXPECT--
-- sanitizing off
bool(true)
bool(true)
array(2) {
  [0]=>
  array(2) {
    [0]=>
    int(7)
    [1]=>
    string(5) "seven"
  }
  [1]=>
  array(2) {
    [0]=>
    int(8)
    [1]=>
    NULL
  }
}
entry Function="exec" Flavor="sqlite" Query="CREATE TABLE t (a INTEGER, b TEXT)"
exit RemoteHost="DB_FILE"
entry Function="execute" Flavor="sqlite" Query="INSERT INTO t VALUES (:a, :b)"
exit QueryArgs=[7,"seven"] RemoteHost="DB_FILE"
entry Function="execute" Flavor="sqlite" Query="INSERT INTO t VALUES (?, ?)"
exit QueryArgs=["8",null] RemoteHost="DB_FILE"
entry Function="exec" Flavor="sqlite" Query="DELETE FROM t"
exit RemoteHost="DB_FILE"
entry Function="rollback" Flavor="sqlite" Query="ROLLBACK"
exit RemoteHost="DB_FILE"
entry Function="commit" Flavor="sqlite" Query="COMMIT"
exit RemoteHost="DB_FILE"
entry Function="query" Flavor="sqlite" Query="SELECT a, b FROM t ORDER BY a"
exit RemoteHost="DB_FILE"
bool(true)
-- objects come and go
entry Function="exec" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost="DB_FILE"
entry Function="query" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost="DB_FILE"
entry Function="execute" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost="DB_FILE"
entry Function="exec" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost=":memory:"
entry Function="exec" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost="DB_FILE"
entry Function="exec" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost=":memory:"
entry Function="exec" Flavor="sqlite" Query="SELECT 0"
exit RemoteHost="DB_FILE"
