--TEST--
Test servers: PDO pgsql logs in to the PostgreSQL server with a password over TCP and the Unix socket
--EXTENSIONS--
pdo
pdo_pgsql
--SKIPIF--
<?php
require __DIR__ . '/../inc/db.inc';
corvatide_skip_unless_pgsql('pdo_pgsql');
?>
--INI--
corvatide.enable_cli=1
--ENV--
CORVATIDE_REPORTER=file
CORVATIDE_COLLECTOR={PWD}/pdo_pgsql.bson
CORVATIDE_EC2_METADATA_ADDRESS=127.0.0.1:1
--FILE--
<?php
require __DIR__ . '/../inc/db.inc';
var_dump(extension_loaded('corvatide'));
$c = corvatide_pgsql_config();
$options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION];

$socket_dsn = "pgsql:host={$c['socket_dir']};port={$c['port']};dbname={$c['db']}";
foreach (['dsn' => $c['dsn'], 'socket' => $socket_dsn] as $how => $dsn) {
    $db = new PDO($dsn, $c['user'], $c['password'], $options);
    $db->exec('CREATE TEMPORARY TABLE t (id int PRIMARY KEY, name text)');
    $db->prepare('INSERT INTO t VALUES (?, ?)')->execute([7, "via $how"]);
    $row = $db->query('SELECT current_user AS who, current_database() AS db, name FROM t')->fetch(PDO::FETCH_ASSOC);
    echo "$how: ", implode(' | ', $row), "\n";
}

try {
    new PDO($c['dsn'], $c['user'], 'not the password', $options);
} catch (PDOException $e) {
    echo "wrong password: ", str_contains($e->getMessage(), 'password authentication failed') ? 'refused' : $e->getMessage(), "\n";
}
?>
--EXPECT--
bool(true)
dsn: corvatide | corvatide_test | via dsn
socket: corvatide | corvatide_test | via socket
wrong password: refused
