--TEST--
Test servers: PDO sqlite writes and reads a database file of its own
--EXTENSIONS--
pdo
pdo_sqlite
--SKIPIF--
<?php
require __DIR__ . '/../inc/db.inc';
corvatide_skip_unless_sqlite('pdo_sqlite');
?>
--INI--
corvatide.enable_cli=1
--ENV--
CORVATIDE_REPORTER=file
CORVATIDE_COLLECTOR={PWD}/pdo_sqlite.bson
CORVATIDE_EC2_METADATA_ADDRESS=127.0.0.1:1
--FILE--
<?php
require __DIR__ . '/../inc/db.inc';
var_dump(extension_loaded('corvatide'));
$dsn = corvatide_sqlite_dsn();
$db = new PDO($dsn, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->exec('CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)');
$db->prepare('INSERT INTO t VALUES (?, ?)')->execute([7, 'seven']);
$db = null;

// A second connection reads what the first one wrote to the file.
$db = new PDO($dsn, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
echo $db->query('SELECT name FROM t WHERE id = 7')->fetchColumn(), "\n";
var_dump(is_file(substr($dsn, strlen('sqlite:'))));
?>
--EXPECT--
bool(true)
seven
bool(true)
