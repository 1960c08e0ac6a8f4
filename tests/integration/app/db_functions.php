<?php
// Hot loops of database calls for test_database_jit.py: loaded by
// opcache.preload in one of its set-ups, included by db_loop.php otherwise.
// Each returns the sum of what its n queries answered, 0 + 1 + ... + n-1.

class DbLoopPdo extends PDO
{
}

function db_loop_sqlite(int $n): int
{
    $db = new DbLoopPdo('sqlite::memory:');
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $sum += (int) $db->query("SELECT $i")->fetchColumn();
    }
    return $sum;
}

function db_loop_mysqli(array $c, int $n): int
{
    $link = new mysqli($c['host'], $c['user'], $c['password'], $c['db'], (int) $c['port']);
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $result = $i % 2 ? $link->query("SELECT $i") : mysqli_query($link, "SELECT $i");
        $sum += (int) $result->fetch_row()[0];
    }
    return $sum;
}

function db_loop_pdo_mysql(array $c, int $n): int
{
    $db = new DbLoopPdo("mysql:host={$c['host']};port={$c['port']};dbname={$c['db']}", $c['user'], $c['password']);
    $statement = $db->prepare("SELECT ?");
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $statement->execute([$i]);
        $sum += (int) $statement->fetchColumn();
    }
    return $sum;
}
