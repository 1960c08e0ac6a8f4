--TEST--
Functions the Laravel hooks name are rewritten as they compile: they return, throw, yield, keep references and static variables, and show the same lines and traces as without the extension
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

// Methods and functions of hooked names, outside any Laravel application.
$code = <<<'PHP'
namespace Illuminate\Pipeline {
    function carry() { return function ($x) { return $x * 2; }; }
}
namespace {
class Store {
    private $items = ['a' => 1];
    public function &get($key) { return $this->items[$key]; }
    public function put($key, $value) { static $calls = 0; $calls++; $this->items[$key] = $value; return $calls; }
    public function handle($n) { try { return "try $n"; } finally { echo "own finally\n"; } }
    public function run() { yield 1; yield 2; return 3; }
    public function process() { throw new RuntimeException('thrown'); }
    public function boot(...$args) { return func_get_args(); }
    public function flush() { $trace = debug_backtrace(); return $trace[0]['function'] . ' ' . count($trace) . ' ' . __LINE__; }
    public function send(): never { throw new LogicException('never'); }
    public function report() { return array_keys(get_defined_vars()); }
}
function view($name) { return "view $name " . __FUNCTION__ . ' ' . __LINE__; }

$store = new Store();
$ref = &$store->get('a');
$ref = 5;
echo 'reference ', $store->get('a'), "\n";
echo 'static ', $store->put('b', 2), $store->put('c', 3), "\n";
echo $store->handle(1), "\n";
$generator = $store->run();
echo 'generator ', implode(',', iterator_to_array($generator)), ' returns ', $generator->getReturn(), "\n";
try {
    $store->process();
} catch (RuntimeException $e) {
    echo $e->getMessage(), ' line ', $e->getLine(), ' frames ', count($e->getTrace()), "\n";
}
echo json_encode($store->boot(1, 2)), "\n";
echo $store->flush(), "\n";
try {
    $store->send();
} catch (LogicException $e) {
    echo $e->getMessage(), ' line ', $e->getLine(), "\n";
}
echo 'variables ', json_encode($store->report()), "\n";
$double = Illuminate\Pipeline\carry();
echo 'closure ', $double(21), "\n";
echo 'start line ', (new ReflectionMethod('Store', 'get'))->getStartLine(), "\n";
echo view('home'), "\n";
// Called by the script itself, where no rewriting put them.
if (function_exists('corvatide_laravel_call_begin')) {
    corvatide_laravel_call_begin();
    corvatide_laravel_call_end();
    (function () { corvatide_laravel_call_end(); corvatide_laravel_call_begin(); })();
    call_user_func('corvatide_laravel_call_begin');
}
echo "end\n";
}
PHP;
$outputs = [];
foreach ([0, 1] as $laravel) {
    $run = wrap_run($code, [], ['corvatide.enable_laravel_tracing' => $laravel]);
    $outputs[$laravel] = $run['out'] . $run['err'];
}
echo $outputs[1];
echo $outputs[0] === $outputs[1] ? "same without the rewriting\n" : "differs without the rewriting:\n{$outputs[0]}";
// With the functions the rewritten code calls disabled, nothing is rewritten.
$run = wrap_run($code, [], ['disable_functions' => 'corvatide_laravel_call_begin,corvatide_laravel_call_end']);
echo $run['out'] . $run['err'] === $outputs[0] ? "same with the calls disabled\n" : "with the calls disabled:\n{$run['out']}{$run['err']}";

// In a Laravel request too, once detected: what the script calls itself is
// no hooked call.
$front = laravel_fixture('8.83.26') . LARAVEL_FRONT;
$direct = "corvatide_laravel_call_begin(); corvatide_laravel_call_end();\n"
    . "(function () { corvatide_laravel_call_end(); corvatide_laravel_call_begin(); })();\n";
$plain = laravel_tree(wrap_run($front . laravel_http_request(), [])['events']);
$run = wrap_run($front . $direct . laravel_http_request(), []);
echo "status {$run['status']}\n", laravel_tree($run['events']) === $plain ? "same span tree\n" : laravel_tree($run['events']);
?>
--EXPECT--
reference 5
static 12
own finally
try 1
generator 1,2 returns 3
thrown line 12 frames 1
[1,2]
flush 1 14
never line 15
variables []
closure 42
start line 8
view home view 18
end
same without the rewriting
same with the calls disabled
status 0
same span tree
