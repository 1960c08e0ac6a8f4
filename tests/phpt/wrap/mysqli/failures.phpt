--TEST--
mysqli: a statement used after its link closed, a subclass, 10 MB and binary query texts: results unchanged, spans complete
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless('mysql'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
class Link extends mysqli {
    public function query(string $query, int $result_mode = MYSQLI_STORE_RESULT): mysqli_result|bool {
        return parent::query("/* via Link */ " . $query, $result_mode);
    }
}
$c = corvatide_mysql_config();
$link = new Link($c['host'], $c['user'], $c['password'], $c['db'], $c['port']);
echo 'subclass ', $link->query("SELECT 6 * 7")->fetch_row()[0], "\n";
echo 'binary ', $link->query("SELECT HEX('a\0b\xfe')")->fetch_row()[0], "\n";
$big = str_repeat('x', 10 * 1024 * 1024);
echo 'big ', $link->query("SELECT LENGTH('$big')")->fetch_row()[0], "\n";
$stmt = $link->prepare("SELECT ?");
$link->close();
try {
    var_dump($stmt->execute([1]));
} catch (Throwable $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
try {
    $link->query("SELECT 1");
} catch (Throwable $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
PHP;

foreach ([0, 1] as $mode) {
    echo "-- sanitize $mode\n";
    $run = wrap_run($code, WRAP_MYSQLI, ['corvatide.enable_sanitize_sql' => $mode]);
    echo $run['out'], $run['err'];
    $spans = wrap_layer($run['events'], 'php_mysqli');
    foreach ($spans as $event) {
        $line = str_replace('"' . wrap_hosts()[0] . '"', 'HOST', wrap_describe($event));
        echo strlen($line) > 120 ? substr($line, 0, 80) . '... ' . strlen(base64_decode($event['Query'])) . " bytes" : $line, "\n";
    }
    var_dump(wrap_edges_pair_up($run['events'], 'php_mysqli'));
    // The query's bytes as sent, NUL and 0xFE included (sanitizing off).
    var_dump(bin2hex(base64_decode($spans[2]['Query'])));
}
?>
--EXPECT--
-- sanitize 0
subclass 42
binary 610062FE
big 10485760
mysqli_sql_exception: MySQL server has gone away
Error: Link object is already closed
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT 6 * 7"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT HEX('a\u0000b\ufffd')"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT LENGTH('xxxxx... 2048 bytes
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="SELECT ?" QueryArgs=[1]
exit
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT 1"
exit
bool(true)
string(66) "2f2a20766961204c696e6b202a2f2053454c454354204845582827610062fe2729"
-- sanitize 1
subclass 42
binary 610062FE
big 10485760
mysqli_sql_exception: MySQL server has gone away
Error: Link object is already closed
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT 0 * 0"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT HEX('?')"
exit RemoteHost=HOST
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT LENGTH('?"
exit RemoteHost=HOST
entry Function="execute" Flavor="mysql" Query="SELECT ?"
exit
entry Function="query" Flavor="mysql" Query="/* via Link */ SELECT 0"
exit
bool(true)
string(60) "2f2a20766961204c696e6b202a2f2053454c4543542048455828273f2729"
