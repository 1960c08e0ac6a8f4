--TEST--
mysqli, procedural and object forms: every operation is a php_mysqli span; prepared queries reported at execute
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless('mysql'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
$link = db_mysqli();
// Procedural forms.
mysqli_query($link, "DROP TEMPORARY TABLE IF EXISTS wrap_ops");
mysqli_real_query($link, "CREATE TEMPORARY TABLE wrap_ops (a INT, b VARCHAR(20))");
$stmt = mysqli_prepare($link, "INSERT INTO wrap_ops VALUES (?, ?)");
$a = 1; $b = 'one';
mysqli_stmt_bind_param($stmt, 'is', $a, $b);
mysqli_stmt_execute($stmt);
$a = 2; $b = 'two';
mysqli_execute($stmt);
$init = mysqli_stmt_init($link);
mysqli_stmt_prepare($init, "SELECT b FROM wrap_ops WHERE a = ?");
mysqli_stmt_execute($init, [2]);
echo 'procedural ', mysqli_stmt_get_result($init)->fetch_row()[0], "\n";
mysqli_multi_query($link, "SELECT 1; SELECT 2");
do {
    if ($r = mysqli_store_result($link)) $r->free();
} while (mysqli_more_results($link) && mysqli_next_result($link));
mysqli_real_query($link, "SELECT a FROM wrap_ops ORDER BY a");
echo 'use_result ', implode(',', array_column(mysqli_use_result($link)->fetch_all(), 0)), "\n";
mysqli_begin_transaction($link);
mysqli_commit($link);
mysqli_rollback($link);
// Object forms.
$link->query("DELETE FROM wrap_ops WHERE a = 1");
$stmt = $link->prepare("SELECT count(*) FROM wrap_ops WHERE b <> ?");
$stmt->execute(['x']);
echo 'object ', $stmt->get_result()->fetch_row()[0], "\n";
$again = $link->stmt_init();
$again->prepare("SELECT 'first'");
$again->prepare("SELECT a FROM wrap_ops WHERE a > ? AND b = ?");
$min = 0; $name = 'two';
$again->bind_param('is', $min, $name);
$again->execute();
echo "rows ", $again->get_result()->num_rows, "\n";
$link->multi_query("SELECT 3");
$link->store_result()->free();
$link->real_query("SELECT 4");
$link->use_result()->free();
$link->commit();
$link->rollback();
// A failing query: the exception (mysqli's default report mode) reaches the script.
try {
    $link->query("SELEKT 1");
} catch (mysqli_sql_exception $e) {
    // The trace names the target, as it would without the extension.
    echo get_class($e), ' ', $e->getCode(), ' ', $e->getTrace()[0]['class'], $e->getTrace()[0]['type'],
        $e->getTrace()[0]['function'], "\n";
}
mysqli_report(MYSQLI_REPORT_OFF);
var_dump(mysqli_query($link, "SELEKT 2"));
// Over the server's socket the host info names no host: "localhost".
$local = db_mysqli_socket();
echo $local->host_info, ' / ', $link->host_info, "\n";
$local->query("SELECT 5");
PHP;

foreach ([0, 1] as $mode) {
    echo "-- sanitize $mode\n";
    $run = wrap_run($code, WRAP_MYSQLI, ['corvatide.enable_sanitize_sql' => $mode]);
    echo str_replace(wrap_hosts()[0], 'HOST', $run['out'] . $run['err']);
    echo str_replace('"' . wrap_hosts()[0] . '"', 'HOST', wrap_spans($run['events'], 'php_mysqli'));
    var_dump(wrap_edges_pair_up($run['events'], 'php_mysqli'));
}
?>
--EXPECT--
-- sanitize 0
procedural two
use_result 1,2
object 1
rows 1
mysqli_sql_exception 1064 mysqli->query
bool(false)
Localhost via UNIX socket / HOST via TCP/IP
entry Function="query" Flavor="mysql" Query="DROP TEMPORARY TABLE IF EXISTS wrap_ops"
exit RemoteHost=HOST
entry Function="real_query" Flavor="mysql" Query="CREATE TEMPORARY TABLE wrap_ops (a INT, b VARCHAR(20))"
exit RemoteHost=HOST
entry Function="stmt_execute" Flavor="mysql" Query="INSERT INTO wrap_ops VALUES (?, ?)" QueryArgs=[1,"one"]
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="INSERT INTO wrap_ops VALUES (?, ?)" QueryArgs=[2,"two"]
exit RemoteHost=HOST
entry Function="stmt_execute" Flavor="mysql" Query="SELECT b FROM wrap_ops WHERE a = ?" QueryArgs=[2]
exit RemoteHost=HOST
entry Function="multi_query" Flavor="mysql" Queries="SELECT 1; SELECT 2"
exit RemoteHost=HOST
entry Function="store_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="store_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="real_query" Flavor="mysql" Query="SELECT a FROM wrap_ops ORDER BY a"
exit RemoteHost=HOST
entry Function="use_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="commit" Flavor="mysql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="rollback" Flavor="mysql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="DELETE FROM wrap_ops WHERE a = 1"
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="SELECT count(*) FROM wrap_ops WHERE b <> ?" QueryArgs=["x"]
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="SELECT a FROM wrap_ops WHERE a > ? AND b = ?" QueryArgs=[0,"two"]
exit RemoteHost=HOST
entry Function="multi_query" Flavor="mysql" Queries="SELECT 3"
exit RemoteHost=HOST
entry Function="store_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="real_query" Flavor="mysql" Query="SELECT 4"
exit RemoteHost=HOST
entry Function="use_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="commit" Flavor="mysql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="rollback" Flavor="mysql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="SELEKT 1"
exit
entry Function="query" Flavor="mysql" Query="SELEKT 2"
exit
entry Function="query" Flavor="mysql" Query="SELECT 5"
exit RemoteHost="localhost"
bool(true)
-- sanitize 1
procedural two
use_result 1,2
object 1
rows 1
mysqli_sql_exception 1064 mysqli->query
bool(false)
Localhost via UNIX socket / HOST via TCP/IP
entry Function="query" Flavor="mysql" Query="DROP TEMPORARY TABLE IF EXISTS wrap_ops"
exit RemoteHost=HOST
entry Function="real_query" Flavor="mysql" Query="CREATE TEMPORARY TABLE wrap_ops (a INT, b VARCHAR(0))"
exit RemoteHost=HOST
entry Function="stmt_execute" Flavor="mysql" Query="INSERT INTO wrap_ops VALUES (?, ?)"
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="INSERT INTO wrap_ops VALUES (?, ?)"
exit RemoteHost=HOST
entry Function="stmt_execute" Flavor="mysql" Query="SELECT b FROM wrap_ops WHERE a = ?"
exit RemoteHost=HOST
entry Function="multi_query" Flavor="mysql" Queries="SELECT 0; SELECT 0"
exit RemoteHost=HOST
entry Function="store_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="store_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="real_query" Flavor="mysql" Query="SELECT a FROM wrap_ops ORDER BY a"
exit RemoteHost=HOST
entry Function="use_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="commit" Flavor="mysql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="rollback" Flavor="mysql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="DELETE FROM wrap_ops WHERE a = 0"
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="SELECT count(*) FROM wrap_ops WHERE b <> ?"
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="SELECT a FROM wrap_ops WHERE a > ? AND b = ?"
exit RemoteHost=HOST
entry Function="multi_query" Flavor="mysql" Queries="SELECT 0"
exit RemoteHost=HOST
entry Function="store_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="real_query" Flavor="mysql" Query="SELECT 0"
exit RemoteHost=HOST
entry Function="use_result" Flavor="mysql"
exit RemoteHost=HOST
entry Function="commit" Flavor="mysql" Query="COMMIT"
exit RemoteHost=HOST
entry Function="rollback" Flavor="mysql" Query="ROLLBACK"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="SELEKT 0"
exit
entry Function="query" Flavor="mysql" Query="SELEKT 0"
exit
entry Function="query" Flavor="mysql" Query="SELECT 0"
exit RemoteHost="localhost"
bool(true)
