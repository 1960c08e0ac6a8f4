--TEST--
Laravel hooks calling the application: an exit() there ends the script at once, with no more of its code run, and the spans closed
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

// Every application method logs its call; the one a case names exits on
// the call it counts. The queries repeat so that the _jit run compiles the
// loop.
$code = <<<'PHP'
function logged(string $method) {
    $GLOBALS['log'][] = $method;
    $calls = array_count_values($GLOBALS['log'])[$method];
    if (getenv('EXIT_IN') === $method && $calls === (int) getenv('EXIT_AT')) exit(7);
}
register_shutdown_function(function () { echo 'last calls: ', implode(' ', array_slice($GLOBALS['log'], -3)), "\n"; });
class LoggedConnection extends Illuminate\Database\Connection {
    public function getConfig($option = null) { logged('getConfig'); return ['driver' => 'sqlite', 'name' => 'sqlite']; }
    public function getDatabaseName() { logged('getDatabaseName'); return 'app'; }
    protected function runQueryCallback($query, $bindings, \Closure $callback) { logged('runQueryCallback'); return $callback($query, $bindings); }
}
// The hooks know the dispatcher by its class name's end.
eval('namespace App\Events; class Dispatcher extends \Illuminate\Events\Dispatcher {
    protected function parseClassCallable($listener) { \logged("parseClassCallable"); return $this->parseListener($listener); }
}');
class MailListener { public function handle($order) { logged('listener'); } }
// A provider named by its class is looked up (autoloaded) as the hooks
// look at the application's register().
spl_autoload_register(function ($class) { logged('autoload'); });
eval('namespace App\Foundation; class Application extends \Illuminate\Foundation\Application {
    public function register($provider, $force = false) { \logged("register"); return parent::register($provider, $force); }
}');
$app = new App\Foundation\Application();
$db = new LoggedConnection([]);
for ($i = 0; $i < 8; $i++) $db->select('SELECT 1');
$events = new App\Events\Dispatcher();
$events->listen('E', 'MailListener');
$events->dispatch('E', ['order']);
try {
    $app->register('App\Providers\Missing');
} catch (Error $e) {
    logged('no such provider');
}
logged('end');

PHP;
$front = laravel_fixture('8.83.26') . LARAVEL_FRONT;
$cases = [
    'no exit' => ['', 0],
    'exit in getConfig (as the query starts)' => ['getConfig', 6],
    'exit in parseClassCallable (as the listener starts)' => ['parseClassCallable', 1],
    'exit in the autoloader (as a provider is registered)' => ['autoload', 1],
];
foreach ($cases as $name => [$method, $at]) {
    $run = wrap_run($front . $code, [], [], ['EXIT_IN' => $method, 'EXIT_AT' => $at]);
    echo "== $name\nstatus {$run['status']}\n", $run['out'];
    $tree = laravel_tree($run['events']);
    echo str_contains($tree, 'unbalanced') || str_contains($tree, 'left open') ? $tree : "spans balanced\n";
}
?>
--EXPECT--
== no exit
status 0
last calls: autoload no such provider end
spans balanced
== exit in getConfig (as the query starts)
status 7
last calls: getDatabaseName runQueryCallback getConfig
spans balanced
== exit in parseClassCallable (as the listener starts)
status 7
last calls: getDatabaseName runQueryCallback parseClassCallable
spans balanced
== exit in the autoloader (as a provider is registered)
status 7
last calls: listener parseClassCallable autoload
spans balanced
