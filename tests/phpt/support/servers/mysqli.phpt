--TEST--
Test servers: mysqli logs in to the MariaDB server as the test user over TCP and the Unix socket, a traced CLI request
--EXTENSIONS--
mysqlnd
mysqli
--SKIPIF--
<?php
require __DIR__ . '/../inc/db.inc';
corvatide_skip_unless_mysql('mysqli');
?>
--INI--
corvatide.enable_cli=1
--ENV--
CORVATIDE_REPORTER=file
CORVATIDE_COLLECTOR={PWD}/mysqli.bson
CORVATIDE_EC2_METADATA_ADDRESS=127.0.0.1:1
--FILE--
<?php
require __DIR__ . '/../inc/db.inc';
var_dump(extension_loaded('corvatide'));
$c = corvatide_mysql_config();
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);

foreach (['tcp' => [$c['host'], $c['port'], null], 'socket' => ['localhost', 0, $c['socket']]] as $how => $where) {
    [$host, $port, $socket] = $where;
    $db = new mysqli($host, $c['user'], $c['password'], $c['db'], $port, $socket);
    $db->query('CREATE TEMPORARY TABLE t (id INT PRIMARY KEY, name VARCHAR(20))');
    $insert = $db->prepare('INSERT INTO t VALUES (?, ?)');
    $id = 7;
    $name = "via $how";
    $insert->bind_param('is', $id, $name);
    $insert->execute();
    $row = $db->query('SELECT CURRENT_USER() AS who, DATABASE() AS db, name FROM t WHERE id = 7')->fetch_assoc();
    echo "$how: ", implode(' | ', $row), "\n";
    $db->close();
}

try {
    new mysqli($c['host'], $c['user'], 'not the password', $c['db'], $c['port']);
} catch (mysqli_sql_exception $e) {
    echo "wrong password: ", $e->getCode(), "\n";
}
?>
--EXPECT--
bool(true)
tcp: corvatide@% | corvatide_test | via tcp
socket: corvatide@localhost | corvatide_test | via socket
wrong password: 1045
