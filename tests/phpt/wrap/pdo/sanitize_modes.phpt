--TEST--
Sanitizer modes 0, 1, 2, 4 ("corvatide.enable_sanitize_sql") with each driver's dialect: double quotes are strings for mysql and sqlite, identifiers for pgsql
--SKIPIF--
<?php require __DIR__ . '/../inc/wrap.inc'; wrap_skip_unless('pdo_mysql', 'pgsql'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = WRAP_DB_HELPERS . <<<'PHP'
$query = <<<'SQL'
SELECT 'it''s' AS "col", 42 AS n WHERE 'x' = "x" OR 1.5 > 2
SQL;
$pg = str_replace('"x"', "'x'", $query);
$sqlite = new PDO('sqlite::memory:');
$sqlite->query($query);
db_mysql_pdo()->query($query);
db_mysqli()->query($query);
db_pgsql_pdo()->query($pg);
$st = db_pgsql_pdo()->prepare("SELECT \"col\" FROM (SELECT 1 AS \"col\") t WHERE 'a' <> ?");
$st->execute(['secret']);
PHP;

foreach ([0, 1, 2, 4] as $mode) {
    echo "-- mode $mode\n";
    $run = wrap_run($code, array_unique(array_merge(WRAP_PDO_SQLITE, WRAP_PDO_MYSQL, WRAP_PDO_PGSQL, WRAP_MYSQLI)),
        ['corvatide.enable_sanitize_sql' => $mode]);
    echo $run['out'], $run['err'];
    $events = array_values(array_filter($run['events'], fn ($e) => isset($e['Query']) || isset($e['QueryArgs'])));
    foreach ($events as $e) {
        if (isset($e['Query'])) {
            printf("%-6s %s\n", $e['Flavor'], base64_decode($e['Query']));
        } else {
            echo "       QueryArgs ", json_encode($e['QueryArgs']), "\n";
        }
    }
}
?>
--EXPECT--
-- mode 0
sqlite SELECT 'it''s' AS "col", 42 AS n WHERE 'x' = "x" OR 1.5 > 2
mysql  SELECT 'it''s' AS "col", 42 AS n WHERE 'x' = "x" OR 1.5 > 2
mysql  SELECT 'it''s' AS "col", 42 AS n WHERE 'x' = "x" OR 1.5 > 2
pgsql  SELECT 'it''s' AS "col", 42 AS n WHERE 'x' = 'x' OR 1.5 > 2
pgsql  SELECT "col" FROM (SELECT 1 AS "col") t WHERE 'a' <> ?
       QueryArgs ["secret"]
-- mode 1
sqlite SELECT '?' AS "?", 0 AS n WHERE '?' = "?" OR 0.0 > 0
mysql  SELECT '?' AS "?", 0 AS n WHERE '?' = "?" OR 0.0 > 0
mysql  SELECT '?' AS "?", 0 AS n WHERE '?' = "?" OR 0.0 > 0
pgsql  SELECT '?' AS "col", 0 AS n WHERE '?' = '?' OR 0.0 > 0
pgsql  SELECT "col" FROM (SELECT 0 AS "col") t WHERE '?' <> ?
-- mode 2
sqlite SELECT '?' AS "?", 0 AS n WHERE '?' = "?" OR 0.0 > 0
mysql  SELECT '?' AS "?", 0 AS n WHERE '?' = "?" OR 0.0 > 0
mysql  SELECT '?' AS "?", 0 AS n WHERE '?' = "?" OR 0.0 > 0
pgsql  SELECT '?' AS "?", 0 AS n WHERE '?' = '?' OR 0.0 > 0
pgsql  SELECT "?" FROM (SELECT 0 AS "?") t WHERE '?' <> ?
-- mode 4
sqlite SELECT '?' AS "col", 0 AS n WHERE '?' = "x" OR 0.0 > 0
mysql  SELECT '?' AS "col", 0 AS n WHERE '?' = "x" OR 0.0 > 0
mysql  SELECT '?' AS "col", 0 AS n WHERE '?' = "x" OR 0.0 > 0
pgsql  SELECT '?' AS "col", 0 AS n WHERE '?' = '?' OR 0.0 > 0
pgsql  SELECT "col" FROM (SELECT 0 AS "col") t WHERE '?' <> ?
