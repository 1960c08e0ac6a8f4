--TEST--
PDO with sqlite: failures, exceptions, a subclass overriding query, binary and 10 MB texts pass through unchanged, spans complete
--SKIPIF--
<?php if (!file_exists(ini_get('extension_dir') . '/pdo_sqlite.so') && !extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not installed'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
$db = new PDO('sqlite::memory:');
// A failing query in silent mode returns false.
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_SILENT);
var_dump($db->query("SELEKT 1"));
// In exception mode the exception reaches the script as the driver threw it.
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
try {
    $db->exec("DROP TABLE missing");
} catch (PDOException $e) {
    echo get_class($e), ' ', $e->getMessage(), ' line ', $e->getLine(), "\n";
    echo $e->getTrace()[0]['class'], $e->getTrace()[0]['type'], $e->getTrace()[0]['function'], "\n";
}
// A wrong argument names the target, not a wrapper.
try {
    $db->query([]);
} catch (TypeError $e) {
    echo $e->getMessage(), "\n";
}
class Db extends PDO {
    public function query(string $query, ?int $fetchMode = null, mixed ...$fetchModeArgs): PDOStatement|false {
        echo "Db::query\n";
        return parent::query("SELECT 'sub:' || ($query)");
    }
}
$sub = new Db('sqlite::memory:');
var_dump($sub->query("SELECT 41 + 1")->fetchColumn());
// Binary bytes and NUL bytes in a query text.
$binary = "SELECT x'00ff' AS b, '\x01\x02\xfe' AS c";
var_dump(bin2hex(implode('', $db->query($binary)->fetch(PDO::FETCH_NUM))));
var_dump($db->query("SELECT 1\0 garbage")->fetchColumn());
// A 10 MB query text.
$big = "SELECT length('" . str_repeat('a', 10 * 1024 * 1024) . "')";
var_dump($db->query($big)->fetchColumn());
PHP;

$run = wrap_run($code, WRAP_PDO_SQLITE, ['corvatide.enable_sanitize_sql' => 0]);
echo $run['out'], $run['err'];
$spans = wrap_layer($run['events'], 'php_pdo');
foreach ($spans as $event) {
    $line = wrap_describe($event);
    echo strlen($line) > 160 ? substr($line, 0, 100) . '... (' . strlen(base64_decode($event['Query'])) . " bytes)" : $line, "\n";
}
var_dump(wrap_edges_pair_up($run['events'], 'php_pdo'));
var_dump(base64_decode($spans[8]['Query']) === "SELECT x'00ff' AS b, '\x01\x02\xfe' AS c");
var_dump(base64_decode($spans[10]['Query']) === "SELECT 1\0 garbage");
var_dump(labels_of($run['events']));
function labels_of(array $events): string
{
    return implode(',', array_map(fn ($e) => ($e['Layer'] === 'PHP' ? 'PHP:' : '') . $e['Label'], [reset($events), end($events)]));
}
?>
--EXPECT--
bool(false)
PDOException SQLSTATE[HY000]: General error: 1 no such table: missing line 9
PDO->exec
PDO::query(): Argument #1 ($query) must be of type string, array given
Db::query
string(6) "sub:42"
string(10) "00ff0102fe"
int(1)
int(10485760)
entry Function="query" Flavor="sqlite" Query="SELEKT 1"
exit
entry Function="exec" Flavor="sqlite" Query="DROP TABLE missing"
exit
entry Function="query" Flavor="sqlite"
exit RemoteHost=":memory:"
entry Function="query" Flavor="sqlite" Query="SELECT 'sub:' || (SELECT 41 + 1)"
exit RemoteHost=":memory:"
entry Function="query" Flavor="sqlite" Query="SELECT x'00ff' AS b, '\u0001\u0002\ufffd' AS c"
exit RemoteHost=":memory:"
entry Function="query" Flavor="sqlite" Query="SELECT 1\u0000 garbage"
exit RemoteHost=":memory:"
entry Function="query" Flavor="sqlite" Query="SELECT length('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... (2048 bytes)
exit RemoteHost=":memory:"
bool(true)
bool(true)
bool(true)
string(18) "PHP:entry,PHP:exit"
