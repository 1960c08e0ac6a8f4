--TEST--
memcached: every key method is a span with its key or key count, the key's server host and hit or miss
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless_cache('memcached'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// With the default (modula) distribution over the two servers, 'a', 'srv'
// and a key array starting with 'a' are on the first one (127.0.0.1), 'n'
// on the second (localhost).
$long = str_repeat('k', 250);
$cases = [
    'get hit and miss' => '$m->set("a", "1"); $m->get("a"); $m->get("missing");',
    'getMulti, partial hits' => '$m->setMulti(["a" => 1, "b" => 2]); $found = $m->getMulti(["a", "b", "c"]);
        ksort($found); echo json_encode($found);',
    'by key' => '$m->setByKey("srv", "k", "v"); $m->getByKey("srv", "k"); $m->getByKey("srv", "none");
        $m->getMultiByKey("srv", ["k", "x"]); $m->deleteByKey("srv", "k");',
    'writes: no hit flag' => '$m->set("n", 1); $m->increment("n"); $m->decrement("n", 5); $m->increment("absent");
        $m->setMulti([7 => "x", "q" => 2]); $m->setMultiByKey("srv", ["q" => 2]);',
    'add, replace, append: not stored is a miss' => '$m->setOption(Memcached::OPT_COMPRESSION, false); $m->set("a", "1"); $m->add("a", "2"); $m->replace("missing", "2");
        $m->append("a", "x"); $m->prepend("missing", "x");',
    'cas' => '$m->set("a", "1"); $cas = $m->get("a", null, Memcached::GET_EXTENDED)["cas"];
        var_dump($m->cas($cas, "a", "2"), $m->cas($cas, "a", "3"), $m->getResultCode());',
    'deleteMulti counts what it deleted' => '$m->setMulti(["a" => 1, "b" => 2]);
        $done = $m->deleteMulti(["a", "b", "zz"]); ksort($done); echo json_encode($done);',
    'getDelayed' => '$m->setMulti(["a" => 1, "b" => 2]); $m->getDelayed(["a", "b"]); echo count($m->fetchAll());',
    'keys of 250 and 251 bytes' => '$k = str_repeat("k", 250); $m->set($k, 1); $m->get($k); var_dump($m->get($k . "k"));',
    'binary key' => '$m->setOption(Memcached::OPT_BINARY_PROTOCOL, true); $m->set("b\0\xff", 1); var_dump($m->get("b\0\xff"));',
    'bad arguments' => '$m->getMulti([]);
        try { $m->get(new ArrayObject()); } catch (TypeError $e) { echo get_class($e), "\\n"; }',
    'constructor not called' => 'class Lazy extends Memcached { public function __construct() {} }
        try { (new Lazy())->get("a"); } catch (Error $e) { echo $e->getMessage(), "\n"; }',
    'one server: its host read once, again when a server list changes' => '$c = corvatide_memcached_config();
        $one = new Memcached(); $one->addServer($c["host"], $c["port"]); $one->set("n", 1); $one->get("n");
        $one->get(str_repeat("k", 251)); $one->get("two words");
        $one->addServer("localhost", $c["port2"]); $one->get("n");
        $one->resetServerList(); $one->addServers([["localhost", $c["port2"]]]); $one->get("a");',
    'server down' => '$down = new Memcached(); $down->addServer("127.0.0.1", 1); var_dump($down->get("a"));
        echo $down->getResultCode(), "\n"; $down->set("a", 1);',
];

foreach ($cases as $name => $code) {
    $run = wrap_run(WRAP_CACHE_HELPERS . "\$m = cache_memcached();\n$code\n", WRAP_MEMCACHED);
    echo "-- $name\n", $run['out'] === '' ? '' : trim($run['out']) . "\n", $run['err'];
    echo str_replace($long, 'K*250', wrap_spans($run['events'], 'memcached'));
    if (!wrap_edges_pair_up($run['events'], 'memcached')) {
        echo "edges broken\n";
    }
}

// Without host look-ups: no getServerByKey call, no RemoteHost.
$run = wrap_run(WRAP_CACHE_HELPERS . '$m = cache_memcached(); $m->get("a"); $m->getMulti(["a", "b"]);',
    WRAP_MEMCACHED, ['corvatide.enable_memcached_hosts' => 0]);
echo "-- hosts off\n", $run['out'], $run['err'], wrap_spans($run['events'], 'memcached');
?>
--EXPECT--
-- get hit and miss
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
entry KVKey="missing" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=0
-- getMulti, partial hits
{"a":1,"b":2}
entry KVKeyCount=2 RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKeyCount=3 RemoteHost="127.0.0.1"
exit KVOp="get" KVHitCount=2
-- by key
entry KVKey="k" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="k" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
entry KVKey="none" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=0
entry KVKeyCount=2 RemoteHost="127.0.0.1"
exit KVOp="get" KVHitCount=1
entry KVKey="k" RemoteHost="127.0.0.1"
exit KVOp="delete" KVHit=1
-- writes: no hit flag
entry KVKey="n" RemoteHost="localhost"
exit KVOp="set"
entry KVKey="n" RemoteHost="localhost"
exit KVOp="incr"
entry KVKey="n" RemoteHost="localhost"
exit KVOp="decr"
entry KVKey="absent" RemoteHost="localhost"
exit KVOp="incr"
entry KVKeyCount=2 RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKeyCount=1 RemoteHost="127.0.0.1"
exit KVOp="set"
-- add, replace, append: not stored is a miss
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="add" KVHit=0
entry KVKey="missing" RemoteHost="127.0.0.1"
exit KVOp="replace" KVHit=0
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="append" KVHit=1
entry KVKey="missing" RemoteHost="127.0.0.1"
exit KVOp="prepend" KVHit=0
-- cas
bool(true)
bool(false)
int(12)
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="cas" KVHit=1
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="cas"
-- deleteMulti counts what it deleted
{"a":true,"b":true,"zz":16}
entry KVKeyCount=2 RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKeyCount=3 RemoteHost="127.0.0.1"
exit KVOp="delete" KVHitCount=2
-- getDelayed
2
entry KVKeyCount=2 RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKeyCount=2 RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
-- keys of 250 and 251 bytes
bool(false)
entry KVKey="K*250" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="K*250" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
entry KVKey="K*250k"
exit KVOp="get"
-- binary key
int(1)
entry KVKey="b\u0000\ufffd" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="b\u0000\ufffd" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
-- bad arguments
TypeError
entry KVKeyCount=0
exit KVOp="get" KVHitCount=0
entry
exit KVOp="get"
-- constructor not called
Memcached constructor was not called
entry KVKey="a"
exit KVOp="get"
-- one server: its host read once, again when a server list changes
entry KVKey="n" RemoteHost="127.0.0.1"
exit KVOp="set"
entry KVKey="n" RemoteHost="127.0.0.1"
exit KVOp="get" KVHit=1
entry KVKey="K*250k"
exit KVOp="get"
entry KVKey="two words" RemoteHost="127.0.0.1"
exit KVOp="get"
entry KVKey="n" RemoteHost="localhost"
exit KVOp="get" KVHit=1
entry KVKey="a" RemoteHost="localhost"
exit KVOp="get" KVHit=0
-- server down
bool(false)
3
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="get"
entry KVKey="a" RemoteHost="127.0.0.1"
exit KVOp="set"
-- hosts off
entry KVKey="a"
exit KVOp="get" KVHit=1
entry KVKeyCount=2
exit KVOp="get" KVHitCount=2