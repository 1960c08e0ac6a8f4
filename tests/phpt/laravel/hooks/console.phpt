--TEST--
Laravel console: an artisan command names its trace; a queue worker traces each job as a trace of its own
--FILE--
<?php
require __DIR__ . '/../inc/laravel.inc';

function console(string $command, string $work = ''): string
{
    return laravel_fixture('8.83.26') . LARAVEL_FRONT . $work . <<<PHP
\$input = new class { public function getFirstArgument() { return '$command'; } };
\$kernel = new Illuminate\Foundation\Console\Kernel(new Illuminate\Foundation\Application());
echo 'status ', \$kernel->handle(\$input), "\\n";
\$kernel->terminate(\$input, 0);

PHP;
}

/** Each trace's transaction name and Laravel tree, in the order they started. */
function traces(array $events): string
{
    $traces = [];
    foreach ($events as $e) {
        $traces[substr($e['X-Trace'], 2, 40)][] = $e;
    }
    $text = '';
    foreach ($traces as $trace) {
        $text .= '-- ' . laravel_transaction($trace) . "\n" . laravel_tree($trace, ['LaravelRequestType']);
    }
    return $text;
}

// The command bootstraps the kernel again (as calling another command
// does): the request's spans stay as they are.
$run = wrap_run(console('migrate', '$GLOBALS["laravel_command"] = fn ($app, $kernel) => $kernel->bootstrap();' . "\n"), []);
echo $run['out'], traces($run['events']);

// The worker's loop calls process() once per job; the jobs' own spans
// belong to their traces, the command's spans to its own.
$work = <<<'PHP'
$GLOBALS['laravel_command'] = function ($app) {
    $worker = new Illuminate\Queue\Worker();
    foreach (['App\Jobs\SendInvoice', 'App\Jobs\PruneOrders'] as $name) {
        $worker->process('redis', new Illuminate\Queue\Job($name));
        (new Illuminate\Cache\FileStore())->get("after $name");
    }
};

PHP;
$run = wrap_run(console('queue:work', $work) . 'echo "done\n";', []);
echo $run['out'], traces($run['events']);
?>
--EXPECT--
status 0
-- artisan-migrate
laravel_autoload
laravel_bootstrap
/laravel_bootstrap LaravelRequestType="Console"
laravel_handle
laravel_terminate
status job App\Jobs\SendInvoice
job App\Jobs\PruneOrders
0
done
-- artisan-queue:work
laravel_autoload
laravel_bootstrap
/laravel_bootstrap LaravelRequestType="Console"
laravel_handle
-- queue-App\Jobs\SendInvoice
laravel_job
  laravel_cache
-- queue-App\Jobs\PruneOrders
laravel_job
  laravel_cache