--TEST--
Test servers: the Memcached module stores and reads back a value on the memcached server
--EXTENSIONS--
igbinary
msgpack
memcached
--SKIPIF--
<?php
require __DIR__ . '/../inc/db.inc';
corvatide_skip_unless_memcached();
?>
--INI--
corvatide.enable_cli=1
--ENV--
CORVATIDE_REPORTER=file
CORVATIDE_COLLECTOR={PWD}/memcached.bson
CORVATIDE_EC2_METADATA_ADDRESS=127.0.0.1:1
--FILE--
<?php
require __DIR__ . '/../inc/db.inc';
var_dump(extension_loaded('corvatide'));
$c = corvatide_memcached_config();
$key = 'corvatide-phpt-' . bin2hex(random_bytes(4));

$cache = new Memcached();
$cache->addServer($c['host'], $c['port']);
var_dump($cache->set($key, ['answer' => 42], 60));
var_dump($cache->get($key));
var_dump($cache->getResultCode() === Memcached::RES_SUCCESS);
var_dump($cache->delete($key), $cache->get($key), $cache->getResultCode() === Memcached::RES_NOTFOUND);
?>
--EXPECT--
bool(true)
bool(true)
array(1) {
  ["answer"]=>
  int(42)
}
bool(true)
bool(true)
bool(false)
bool(true)
