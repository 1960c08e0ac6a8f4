--TEST--
PHP values as BSON (a statement's bound values): lists and maps, objects without user code, enums, references, cycles, depth and size bounds, long strings, resources, closures, generators
--SKIPIF--
<?php if (!file_exists(ini_get('extension_dir') . '/pdo_sqlite.so') && !extension_loaded('pdo_sqlite')) die('skip pdo_sqlite not installed'); ?>
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
enum Suit: string { case Hearts = 'h'; }
class Magic { public $shown = 1; private $hidden = 2; protected $guarded = 3;
    public function __get($n) { echo "__get called\n"; return 0; }
    public function __debugInfo() { echo "__debugInfo called\n"; return []; } }
function gen() { yield 1; }
$self = ['a' => 1];
$self['self'] = &$self;
$object = new stdClass;
$object->self = $object;
$deep = 'bottom';
for ($i = 0; $i < 100; $i++) { $deep = [$deep]; }
$r = 5;
$values = [
    'list' => [1, [2, [3]]],
    'map' => ['x' => 1, 7 => 'seven', -3 => 'negative'],
    'gap' => [1 => 'a'],
    'object' => new Magic,
    'enum' => Suit::Hearts,
    'reference' => [&$r, &$r],
    'array cycle' => $self,
    'object cycle' => $object,
    'deep' => $deep,
    'long string' => str_repeat('s', 10 * 1024 * 1024),
    'resource' => STDIN,
    'closure' => function () {},
    'generator' => gen(),
    'scalars' => [null, true, false, 1.5, -7],
];
$db = new PDO('sqlite::memory:');
foreach ($values as $name => $value) {
    $stmt = $db->prepare('SELECT ?');
    $stmt->bindValue(1, $value, PDO::PARAM_NULL); // kept as it is: other types convert it
    try { @$stmt->execute(); } catch (Throwable $e) {}
}
// A document that would pass BSON's 16 MB limit: 30,000 strings of 1 KiB.
$stmt = $db->prepare('SELECT ?');
$stmt->bindValue(1, array_fill(0, 30000, str_repeat("b", 1024)), PDO::PARAM_NULL);
try { @$stmt->execute(); } catch (Throwable $e) {}
echo "self still has its own key: ", isset($self['self']['self']) ? 'yes' : 'no', "\n";
echo "json_encode sees no leftover mark: ", json_encode([1, [2]]), "\n";
PHP;
$run = wrap_run($code, WRAP_PDO_SQLITE, ['corvatide.enable_sanitize_sql' => 0]);
echo $run['out'], $run['err'];
$names = ['list', 'map', 'gap', 'object', 'enum', 'reference', 'array cycle', 'object cycle', 'deep', 'long string',
    'resource', 'closure', 'generator', 'scalars', 'size limit'];
$entries = array_values(array_filter($run['events'], fn ($e) => ($e['Layer'] ?? '') === 'php_pdo' && $e['Label'] === 'exit'));
function depth($value): int { return is_array($value) && $value ? 1 + max(array_map('depth', $value)) : 0; }
foreach ($entries as $i => $e) {
    $args = $e['QueryArgs'] ?? null;
    $name = $names[$i];
    if ($name === 'long string') {
        $text = "string of " . strlen($args[0]) . " bytes";
    } elseif ($name === 'deep') {
        $text = 'nested ' . depth($args) . ' levels, then ' . json_encode(array_reduce(range(1, 32), fn ($v) => $v[0] ?? $v, $args));
    } elseif ($name === 'size limit') {
        $text = count($args[0]) . ' of 30000 strings kept';
    } elseif ($name === 'resource') {
        $text = 'int ' . (is_int($args[0]) ? 'yes' : 'no');
    } else {
        $text = json_encode($args);
    }
    printf("%-13s %s\n", $name, $text);
}
?>
--EXPECT--
self still has its own key: yes
json_encode sees no leftover mark: [1,[2]]
list          [[1,[2,[3]]]]
map           [{"x":1,"7":"seven","-3":"negative"}]
gap           [{"1":"a"}]
object        [{"shown":1,"hidden":2,"guarded":3}]
enum          [{"name":"Hearts","value":"h"}]
reference     [[5,5]]
array cycle   [{"a":1,"self":null}]
object cycle  [{"self":null}]
deep          nested 33 levels, then [null]
long string   string of 1024 bytes
resource      int yes
closure       [[]]
generator     [[]]
scalars       [[null,true,false,1.5,-7]]
size limit    15454 of 30000 strings kept