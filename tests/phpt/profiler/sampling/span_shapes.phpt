--TEST--
Profiling span of a request: an unchanging stack, a stack deeper by one, more than 200 frames, no samples, the interval
--FILE--
<?php
require __DIR__ . '/../inc/profiler.inc';

// Each loop sits on one line, so the line of its frame never changes while
// it spins.
$spin = 'function spin($s) { $t = microtime(true); while (microtime(true) - $t < $s) {} }';

echo "unchanging stack\n";
$run = profiler_run("$spin\nspin(0.2);\n");
$p = $run['profile'];
echo profiler_labels($p), "\n";
// How many of the skipped ticks' times fall before the request's end
// depends on how late the first sample came (a busy machine, the JIT
// compiling): only the list itself is certain.
printf("Interval %d, omitted ticks listed %s, exit edge to info %s\n", $p[0]['Interval'],
    array_key_exists('SnapshotsOmitted', $p[2]) ? 'yes' : 'no: ' . json_encode($p[2]),
    $p[2]['Edge'] === substr($p[1]['X-Trace'], 42, 16) ? 'yes' : 'no');
echo json_encode(array_map('profiler_frame_name', $p[1]['NewFrames'])), "\n";

echo "deeper by one\n";
$code = <<<'PHP'
function b() { $t = microtime(true); while (microtime(true) - $t < 0.1) {} }
function a() { $t = microtime(true); while (microtime(true) - $t < 0.1) {} b(); }
a();
PHP;
$p = profiler_run($code)['profile'];
foreach ($p as $event) {
    if ($event['Label'] === 'info') {
        printf("FramesExited %d NewFrames %s\n", $event['FramesExited'],
            json_encode(array_map('profiler_frame_name', $event['NewFrames'])));
    }
}

echo "more than 200 frames\n";
$code = <<<'PHP'
function down($n) { if ($n > 0) { down($n - 1); return; } $t = microtime(true); while (microtime(true) - $t < 0.05) {} }
down(250);
PHP;
$p = profiler_run($code)['profile'];
$info = $p[1];
printf("FramesCount %d, NewFrames %d, outermost %s, innermost %s\n", $info['FramesCount'], count($info['NewFrames']),
    profiler_frame_name(end($info['NewFrames'])), profiler_frame_name($info['NewFrames'][0]));

echo "no samples\n";
foreach (['top-level code only' => ["\$t = microtime(true); while (microtime(true) - \$t < 0.1) {}\n", []],
    'profiling off' => ["$spin\nspin(0.1);\n", ['corvatide.enable_profiling' => 0]]] as $name => [$code, $ini]) {
    $run = profiler_run($code, $ini);
    printf("%s: %d profiling events, %d trace events\n", $name, count($run['profile']), count($run['events']) - count($run['profile']));
}

echo "interval\n";
$p = profiler_run("$spin\nspin(0.06);\n", ['corvatide.profiling_interval' => 20])['profile'];
printf("20 ms: Interval %d\n", $p[0]['Interval']);
?>
--EXPECT--
unchanging stack
entry info exit
Interval 20, omitted ticks listed yes, exit edge to info yes
["spin","{main}"]
deeper by one
FramesExited 0 NewFrames ["a","{main}"]
FramesExited 0 NewFrames ["b"]
more than 200 frames
FramesCount 252, NewFrames 200, outermost {main}, innermost down
no samples
top-level code only: 0 profiling events, 2 trace events
profiling off: 0 profiling events, 2 trace events
interval
20 ms: Interval 20
