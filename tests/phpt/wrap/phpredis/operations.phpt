--TEST--
phpredis: every Redis method is a span with its operation; reads tell hit or miss; a pipeline or MULTI batch is one span with an info event per command
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless_cache('redis'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$cases = [
    'connect, auth, select, persistent' => '$c = corvatide_redis_config(); $r = new Redis();
        $r->connect($c["host"], $c["port"], 1.5); $r->auth($c["password"]); $r->select(1);
        $p = new Redis(); $p->pconnect($c["host"], $c["port"]); $p->auth($c["password"]); $p->ping(); $p->close();
        $o = new Redis(); $o->open($c["host"], $c["port"]); $o->auth($c["password"]);',
    'get, set, getset, mget' => '$r = cache_redis(); $r->set("k", "v"); $r->get("k"); $r->get("none"); $r->get(42);
        $r->getSet("k", "w"); $r->getSet("none", "x"); $r->del("none"); echo json_encode($r->mGet(["k", "none"]));
        $r->getBit("k", 1); $r->getRange("k", 0, 0);',
    'reads with a hit flag' => '$r = cache_redis(); $r->del("h", "l", "s", "m"); $r->hSet("h", "f", "1"); $r->rPush("l", "a", "b", "c");
        $r->sAdd("s", "x"); $r->hGet("h", "f"); $r->hGet("h", "none"); $r->lIndex("l", 0); $r->lIndex("l", 9);
        $r->rPopLPush("l", "l"); $r->lPop("l"); $r->rPop("none"); $r->bRPopLPush("l", "m", 1); $r->sRandMember("s");
        $r->sRandMember("none", 2); $r->sPop("s"); $r->sPop("s");',
    'pipeline' => '$r = cache_redis(); $r->pipeline(); $r->set("p", 1); $r->get("p"); $r->pipeline();
        echo json_encode($r->exec());',
    'multi' => '$r = cache_redis(); $r->multi(); $r->set("m", 1); $r->incr("m"); echo json_encode($r->exec());',
    'multi in pipeline mode' => '$r = cache_redis(); $r->multi(Redis::PIPELINE); $r->get("p"); $r->exec();',
    'discard' => '$r = cache_redis(); $r->multi(); $r->set("d", 1); var_dump($r->discard(), $r->get("d"));',
    'another connection inside a batch' => '$r = cache_redis(); $other = cache_redis(); $r->multi();
        $other->get("p"); $r->set("b", 1); $other->exec(); $r->exec(); $other->get("p");',
    'exec with no batch open' => '$r = cache_redis(); var_dump($r->exec()); $r->get("p");',
    'serializer' => '$r = cache_redis(); $r->setOption(Redis::OPT_SERIALIZER, Redis::SERIALIZER_PHP); $r->set("s", ["a" => 1]);
        echo json_encode($r->get("s")); $r->get("none");',
    'bad arguments: phpredis has its say once' => '$r = cache_redis(); $r->get(null); $r->getSet(null, "x");
        try { $r->multi("x"); } catch (TypeError $e) { echo $e->getMessage(), "\n"; }
        try { $r->connect([]); } catch (TypeError $e) { echo $e->getMessage(), "\n"; }
        $r->get("p");',
    'a batch that fails to open ends its span' => '$n = new Redis();
        try { $n->pipeline(); } catch (RedisException $e) { echo $e->getMessage(), "\n"; }
        $r = cache_redis(); $r->get("p");',
    'server gone' => '$r = new Redis(); try { $r->connect("127.0.0.1", 1); } catch (RedisException $e) { echo $e->getMessage(), "\n"; }
        $r = cache_redis(); $admin = cache_redis(); $r->multi(); $r->set("g", 1);
        $admin->rawCommand("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes");
        try { var_dump($r->exec()); } catch (RedisException $e) { echo $e->getMessage(), "\n"; }
        try { var_dump($r->get("g")); } catch (RedisException $e) { echo $e->getMessage(), "\n"; }',
];

foreach ($cases as $name => $code) {
    $run = wrap_run(WRAP_CACHE_HELPERS . "error_reporting(E_ALL);\n$code\n", WRAP_REDIS);
    $said = preg_replace(['/127\.0\.0\.1:\d+/', '#/tmp/\S+\.php#'], ['HOST:PORT', 'SCRIPT'], $run['out'] . $run['err']);
    echo "-- $name\n", $said === '' ? '' : trim($said) . "\n";
    echo str_replace('"' . corvatide_redis_config()['host'] . '"', 'HOST', wrap_spans($run['events'], 'phpredis'));
}
?>
--EXPECT--
-- connect, auth, select, persistent
Deprecated: Method Redis::open() is deprecated in SCRIPT on line 23
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="select"
exit
entry KVOp="pconnect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="ping"
exit
entry KVOp="close"
exit
entry KVOp="open" RemoteHost=HOST
exit
entry KVOp="auth"
exit
-- get, set, getset, mget
["w",false]
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="set"
exit
entry KVOp="get" KVKey="k"
exit KVHit=1
entry KVOp="get" KVKey="none"
exit KVHit=0
entry KVOp="get" KVKey="42"
exit KVHit=0
entry KVOp="getset" KVKey="k"
exit KVHit=1
entry KVOp="getset" KVKey="none"
exit KVHit=0
entry KVOp="del"
exit
entry KVOp="mget"
exit
entry KVOp="getbit" KVKey="k"
exit
entry KVOp="getrange" KVKey="k"
exit
-- reads with a hit flag
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="del"
exit
entry KVOp="hset"
exit
entry KVOp="rpush"
exit
entry KVOp="sadd"
exit
entry KVOp="hget"
exit KVHit=1
entry KVOp="hget"
exit KVHit=0
entry KVOp="lindex"
exit KVHit=1
entry KVOp="lindex"
exit KVHit=0
entry KVOp="rpoplpush"
exit KVHit=1
entry KVOp="lpop"
exit KVHit=1
entry KVOp="rpop"
exit KVHit=0
entry KVOp="brpoplpush"
exit KVHit=1
entry KVOp="srandmember"
exit KVHit=1
entry KVOp="srandmember"
exit KVHit=0
entry KVOp="spop"
exit KVHit=1
entry KVOp="spop"
exit KVHit=0
-- pipeline
[true,"1"]
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="pipeline"
info KVOp="set"
info KVOp="get" KVKey="p"
info KVOp="exec"
exit
-- multi
[true,2]
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="multi"
info KVOp="set"
info KVOp="incr"
info KVOp="exec"
exit
-- multi in pipeline mode
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="pipeline"
info KVOp="get" KVKey="p"
info KVOp="exec"
exit
-- discard
bool(true)
bool(false)
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="multi"
info KVOp="set"
info KVOp="discard"
exit
entry KVOp="get" KVKey="d"
exit KVHit=0
-- another connection inside a batch
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="multi"
entry KVOp="get" KVKey="p"
exit KVHit=1
info KVOp="set"
entry KVOp="exec"
exit
info KVOp="exec"
exit
entry KVOp="get" KVKey="p"
exit KVHit=1
-- exec with no batch open
NULL
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="exec"
exit
entry KVOp="get" KVKey="p"
exit KVHit=1
-- serializer
{"a":1}
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="setoption"
exit
entry KVOp="set"
exit
entry KVOp="get" KVKey="s"
exit KVHit=1
entry KVOp="get" KVKey="none"
exit KVHit=0
-- bad arguments: phpredis has its say once
Deprecated: Redis::get(): Passing null to parameter #1 ($key) of type string is deprecated in SCRIPT on line 20

Deprecated: Redis::getSet(): Passing null to parameter #1 ($key) of type string is deprecated in SCRIPT on line 20
Redis::multi(): Argument #1 ($mode) must be of type int, string given
Redis::connect(): Argument #1 ($host) must be of type string, array given
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="get" KVKey="p"
exit KVHit=1
-- a batch that fails to open ends its span
Redis server went away
entry KVOp="pipeline"
exit
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="get" KVKey="p"
exit KVHit=1
-- server gone
Connection refused
Connection lost and socket is in MULTI/watching mode
Redis server HOST:PORT went away
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="connect" RemoteHost=HOST
exit
entry KVOp="auth"
exit
entry KVOp="multi"
info KVOp="set"
info KVOp="exec"
exit
entry KVOp="get" KVKey="g"
exit KVHit=0