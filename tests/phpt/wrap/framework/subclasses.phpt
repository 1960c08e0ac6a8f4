--TEST--
User subclasses of PDO, mysqli, Redis and Memcached, in hot loops: every call answers as without the extension; wrapped ones are spans
--SKIPIF--
<?php
require __DIR__ . '/../inc/wrap.inc';
wrap_skip_unless('pdo_sqlite', 'mysql', 'redis', 'memcached');
$c = corvatide_redis_config();
corvatide_skip_unless_reachable('Redis', $c['host'], $c['port'], 'CORVATIDE_TEST_REDIS_PORT');
$c = corvatide_memcached_config();
corvatide_skip_unless_reachable('memcached', $c['host'], $c['port'], 'CORVATIDE_TEST_MEMCACHED_PORT');
?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
class Db extends PDO {
    public function query(string $query, ?int $fetchMode = null, mixed ...$fetchModeArgs): PDOStatement|false {
        return parent::query("SELECT 1 + ($query)");
    }
}
class Link extends mysqli {}
class Cache extends Redis {
    public function get($key): mixed { return 'cache:' . parent::get($key); }
}
class Store extends Memcached {}

$n = 300;
$db = new Db('sqlite::memory:');
$c = corvatide_mysql_config();
$link = new Link($c['host'], $c['user'], $c['password'], $c['db'], $c['port']);
$redis = new Cache();
$r = corvatide_redis_config();
$redis->connect($r['host'], $r['port']);
if ($r['password'] !== null) {
    $redis->auth($r['password']);
}
$store = new Store();
$m = corvatide_memcached_config();
$store->addServer($m['host'], $m['port']);
$sums = ['pdo' => 0, 'mysqli' => 0, 'redis' => '', 'memcached' => 0];
for ($i = 0; $i < $n; $i++) {
    $sums['pdo'] += $db->query("SELECT $i")->fetchColumn();
    $sums['mysqli'] += $link->query("SELECT $i")->fetch_row()[0];
    $redis->set('wrap-key', $i);
    $sums['redis'] = $redis->get('wrap-key');
    $store->set('wrap-key', $i);
    $sums['memcached'] += $store->get('wrap-key');
}
echo json_encode($sums), "\n";
PHP;

$run = wrap_run($code, array_merge(corvatide_db_modules('pdo_sqlite', 'mysqli', 'redis', 'memcached')));
echo $run['out'], $run['err'];
foreach (['php_pdo', 'php_mysqli', 'phpredis', 'memcached'] as $layer) {
    echo $layer, ' ', count(wrap_layer($run['events'], $layer)), ' events, edges ',
        wrap_edges_pair_up($run['events'], $layer) ? 'ok' : 'broken', "\n";
}
?>
--EXPECT--
{"pdo":45150,"mysqli":44850,"redis":"cache:299","memcached":44850}
php_pdo 600 events, edges ok
php_mysqli 600 events, edges ok
phpredis 1204 events, edges ok
memcached 1200 events, edges ok
