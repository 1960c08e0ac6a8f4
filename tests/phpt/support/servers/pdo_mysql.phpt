--TEST--
Test servers: PDO mysql reaches the MariaDB server through the DSN and the Unix socket
--EXTENSIONS--
mysqlnd
pdo
pdo_mysql
--SKIPIF--
<?php
require __DIR__ . '/../inc/db.inc';
corvatide_skip_unless_mysql('pdo_mysql');
?>
--INI--
corvatide.enable_cli=1
--ENV--
CORVATIDE_REPORTER=file
CORVATIDE_COLLECTOR={PWD}/pdo_mysql.bson
CORVATIDE_EC2_METADATA_ADDRESS=127.0.0.1:1
--FILE--
<?php
require __DIR__ . '/../inc/db.inc';
var_dump(extension_loaded('corvatide'));
$c = corvatide_mysql_config();
$options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_EMULATE_PREPARES => false];

foreach (['dsn' => $c['dsn'], 'socket' => "mysql:unix_socket={$c['socket']};dbname={$c['db']}"] as $how => $dsn) {
    $db = new PDO($dsn, $c['user'], $c['password'], $options);
    $query = $db->prepare('SELECT CURRENT_USER() AS who, ? * 6 AS answer');
    $query->execute([7]);
    echo "$how: ", implode(' | ', $query->fetch(PDO::FETCH_ASSOC)), "\n";
}

try {
    new PDO($c['dsn'], $c['user'], 'not the password', $options);
} catch (PDOException $e) {
    echo "wrong password: ", $e->getCode(), "\n";
}
?>
--EXPECT--
bool(true)
dsn: corvatide@% | 42
socket: corvatide@localhost | 42
wrong password: 1045
