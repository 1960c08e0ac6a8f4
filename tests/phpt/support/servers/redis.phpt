--TEST--
Test servers: the Redis module reaches the Redis server over TCP and the Unix socket, with the test password
--EXTENSIONS--
igbinary
redis
--SKIPIF--
<?php
require __DIR__ . '/../inc/db.inc';
corvatide_skip_unless_redis();
?>
--INI--
corvatide.enable_cli=1
--ENV--
CORVATIDE_REPORTER=file
CORVATIDE_COLLECTOR={PWD}/redis.bson
CORVATIDE_EC2_METADATA_ADDRESS=127.0.0.1:1
--FILE--
<?php
require __DIR__ . '/../inc/db.inc';
var_dump(extension_loaded('corvatide'));
$c = corvatide_redis_config();
$key = 'corvatide-phpt-' . bin2hex(random_bytes(4));

$tcp = new Redis();
var_dump($tcp->connect($c['host'], $c['port'], 2.0));
try {
    $tcp->ping();
} catch (RedisException $e) {
    echo $e->getMessage(), "\n";
}
var_dump($tcp->auth($c['password']));
var_dump($tcp->set($key, 'forty-two', ['EX' => 60]));

// The other way in sees the same server.
$socket = new Redis();
var_dump($socket->connect($c['socket']));
var_dump($socket->auth($c['password']));
var_dump($socket->get($key));
var_dump($socket->del($key));
?>
--EXPECT--
bool(true)
bool(true)
NOAUTH Authentication required.
bool(true)
bool(true)
bool(true)
bool(true)
string(9) "forty-two"
int(1)
