<?php
// A page of the sample application that keeps a customer's basket in Redis
// and the prices in memcached: about fifty cache calls, a pipeline among
// them, against the servers that the pool's environment names
// (CORVATIDE_TEST_REDIS_*, CORVATIDE_TEST_MEMCACHED_*, tests/support/servers.py).
// The demo shows its trace; the cache soak (bench/php_fpm_soak.py --cache)
// requests it over and over, restarting Redis under it: a Redis that is
// gone makes phpredis throw, which the page reports and gets over.
$env = fn (string $name, string $default = '') => getenv("CORVATIDE_TEST_$name") ?: $default;
$customer = (int) ($_GET['customer'] ?? 7);
$answer = ['customer' => $customer, 'errors' => []];

try {
    $redis = new Redis();
    // phpredis' own time-outs bound every call: 1 s to connect, 1 s to read.
    $redis->connect($env('REDIS_HOST', '127.0.0.1'), (int) $env('REDIS_PORT', '6379'), 1.0, null, 0, 1.0);
    if ($env('REDIS_PASSWORD') !== '') {
        $redis->auth($env('REDIS_PASSWORD'));
    }
    $basket = "basket:$customer";
    $redis->del($basket);
    for ($i = 0; $i < 10; $i++) {
        $redis->hSet($basket, "item$i", $i + 1);
        $redis->hGet($basket, "item$i");
    }
    $redis->pipeline();
    $redis->incr("visits:$customer");
    $redis->expire($basket, 60);
    $redis->exec();
    $answer['items'] = $redis->hLen($basket);
    $answer['last_item'] = $redis->get("missing:$customer");
} catch (RedisException $e) {
    $answer['errors'][] = 'redis: ' . $e->getMessage();
}

$prices = new Memcached();
$prices->addServer($env('MEMCACHED_HOST', '127.0.0.1'), (int) $env('MEMCACHED_PORT', '11211'));
for ($i = 0; $i < 10; $i++) {
    $prices->set("price:$i", 100 * $i, 60);
    $prices->get("price:$i");
}
$found = $prices->getMulti(['price:1', 'price:2', 'price:none']);
$answer['total'] = array_sum($found ?: []);

header('Content-Type: application/json');
echo json_encode($answer), "\n";
