--TEST--
Userland API: a long-running CLI worker starts and ends one trace per job (100 jobs): 100 complete traces, memory flat
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
$memory = [];
for ($job = 1; $job <= 100; $job++) {
    corvatide_start_trace('worker', '', ['Job' => $job]);
    corvatide_log_entry('task', null, false);
    hex2bin('odd');
    corvatide_log_exit('task', null, false);
    corvatide_end_trace(null, false, null, "job-$job");
    if ($job === 10 || $job === 100) {
        $memory[] = memory_get_usage();
    }
}
echo 'memory growth from job 10 to job 100: ', $memory[1] - $memory[0] <= 4096 ? 'none' : $memory[1] - $memory[0], "\n";
echo 'still started: ', json_encode(corvatide_trace_started()), "\n";
PHP;
$run = wrap_run($code, [], ['corvatide.use_custom_start_trace' => 1, 'display_errors' => 0]);
echo $run['out'], $run['err'];

$traces = [];
foreach ($run['events'] as $e) {
    $traces[substr($e['X-Trace'], 2, 40)][] = $e;
}
echo 'traces: ', count($traces), "\n";
$complete = 0;
foreach ($traces as $events) {
    $labels = implode(',', array_map(fn ($e) => ($e['Layer'] ?? '') . ':' . $e['Label'], $events));
    $exit = end($events);
    $job = $events[0]['Job'] ?? '?';
    $linked = true;
    for ($i = 1; $i < count($events); $i++) {
        $linked = $linked && ($events[$i]['Edge'] ?? '') === substr($events[$i - 1]['X-Trace'], 42, 16);
    }
    if ($labels === 'worker:entry,task:entry,PHP:error,task:exit,worker:exit' && $linked
        && $exit['TransactionName'] === "job-$job" && !isset($events[0]['Edge'])) {
        $complete++;
    }
}
echo "complete traces: $complete\n";
?>
--EXPECT--
memory growth from job 10 to job 100: none
still started: false
traces: 100
complete traces: 100
