--TEST--
Text backtraces read from the engine's frames match the rendering of debug_backtrace()'s array, stack shape by stack shape
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

// Each shape calls probe(), which logs the backtrace twice: read from the
// frames, and rendered from the array debug_backtrace() builds at the same
// place. Without probe's own corvatide_log frame the two must be the same text.
$included = corvatide_temp_path('.php');
file_put_contents($included, "<?php\nprobe(\$where, 7);\n");
$code = <<<'PHP'
function probe($shape, ...$more) {
    corvatide_log('', "$shape walk", null, true);
    corvatide_log('', "$shape array", null, debug_backtrace());
}
function plain($shape, $a = 'default') { probe($shape); }
function variadic($shape, ...$rest) { probe($shape); }
function modified($a, $b) { $a = 'changed'; unset($b); probe('modified'); }
function symbols($a) { $name = 'a'; $$name = 5; probe('symbol table'); }
function sensitive(#[\SensitiveParameter] $secret) { probe('sensitive'); }
function generator() { probe('generator'); yield 1; }
function including($file) { $where = 'include in function'; include $file; }
trait Greets { function greet($x) { probe('trait alias'); } }
class Base {
    function method($x) { probe('method'); }
    static function make() { probe('static'); }
}
class Aliased {
    use Greets { greet as hello; }
    function own($shape) { probe($shape); }
    function enclosing() { (function ($x) { probe('closure beside alias'); })(1); }
    #[\ReturnTypeWillChange]
    function marked($x) { probe('attributed method'); }
}
class AliasedChild extends Aliased { function own($shape) { parent::own($shape); } }
class Magic {
    function __call($name, $args) { probe('magic call'); }
    static function __callStatic($name, $args) { probe('magic static'); }
}
class Child extends Base {}
class Guard { function __destruct() { probe('unwinding'); } }
function thrower() { $guard = new Guard; throw new RuntimeException('out'); }

plain('function');
plain('extra arguments', 1.5, [1], null, STDERR, new Child);
variadic('variadic', 'two', 3);
modified('a', 'b');
symbols('value');
sensitive('hunter2');
foreach (generator() as $value) {}
including(INCLUDED);
$where = 'include';
include INCLUDED;
eval("probe('eval');");
(new Child)->method(new Base);
Child::make();
(new Aliased)->hello(1);
(new Aliased)->own('beside an alias');
(new AliasedChild)->own('parent:: beside alias');
(new Aliased)->enclosing();
(new AliasedChild)->greet(1);
(new AliasedChild)->marked(1);
(new Magic)->missing(1);
Magic::missingStatic(2);
(function ($x) { probe('closure'); })(1);
(fn ($x) => probe('arrow'))(2);
Closure::bind(function () { probe('bound closure'); }, new Child, Child::class)();
array_map(fn ($x) => probe('internal caller'), [1]);
call_user_func('plain', 'call_user_func');
variadic('named extra', ...['one' => 1, 'two' => 2]);
try { thrower(); } catch (RuntimeException $e) {}
(new Fiber(function ($x) { probe('fiber'); }))->start(1);
$callable = plain(...);
$callable('first-class callable');
register_shutdown_function(function () { probe('shutdown function'); });
PHP;
$run = wrap_run(str_replace('INCLUDED', var_export($included, true), $code) . "\n", [], []);
echo $run['out'], $run['err'];
$texts = [];
foreach ($run['events'] as $e) {
    if (preg_match('/^(.*) (walk|array)$/', $e['Label'] ?? '', $m)) {
        $texts[$m[1]][$m[2]] = $e['Backtrace'] ?? '(none)';
    }
}
foreach ($texts as $shape => $both) {
    // The walk's frame #0 is probe's own call of corvatide_log.
    $lines = explode("\n", $both['walk'] ?? '');
    array_shift($lines);
    $walk = preg_replace_callback('/^#(\d+) /m', fn ($m) => '#' . ($m[1] - 1) . ' ', implode("\n", $lines));
    $same = $walk === ($both['array'] ?? null);
    echo str_pad($shape, 22), $same ? 'same' : "differs:\n$walk\n--- array:\n{$both['array']}", "\n";
}
echo preg_replace('/\/tmp\/\S+\.php/', 'F', $texts['method']['walk']), "\n";
echo preg_replace('/\/tmp\/\S+\.php/', 'F', $texts['extra arguments']['walk']), "\n";
?>
--EXPECT--
function              same
extra arguments       same
variadic              same
modified              same
symbol table          same
sensitive             same
generator             same
include in function   same
include               same
eval                  same
method                same
static                same
trait alias           same
beside an alias       same
parent:: beside alias same
closure beside alias  same
attributed method     same
magic call            same
magic static          same
closure               same
arrow                 same
bound closure         same
internal caller       same
call_user_func        same
named extra           same
unwinding             same
fiber                 same
first-class callable  same
shutdown function     same
#0 F(3): corvatide_log(String, String, NULL, true)
#1 F(15): probe(String)
#2 F(45): Base->method(Object(Base))
#3 {main}
#0 F(3): corvatide_log(String, String, NULL, true)
#1 F(6): probe(String)
#2 F(35): plain(String, 1.5, Array, NULL, Resource id #3, Object(Child))
#3 {main}
