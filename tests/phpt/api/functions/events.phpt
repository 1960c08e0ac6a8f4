--TEST--
Userland API: the events a script's own trace carries (continued context, info pairs, edges, errors, exceptions, transaction name)
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

$code = <<<'PHP'
$incoming = '2B' . str_repeat('0A', 20) . str_repeat('0B', 8) . '01';
corvatide_set_context($incoming);
corvatide_start_trace('job', '', ['queue' => 'mail', 7 => true]);
corvatide_log_entry('db', ['q' => 'SELECT 1'], false);
$entry = corvatide_get_context();
corvatide_log('', 'checkpoint', (object) ['step' => 2], false);
$other = corvatide_get_context();
@corvatide_log_exit('db', null, false, [$entry, 'nonsense', $other]);
function fail($why) { return new LogicException($why); }
corvatide_log_error('app', 'it broke', E_USER_NOTICE, null, false);
corvatide_log_exception('app', fail('bad input'));
corvatide_log_exception('app', new RuntimeException(''), null, [['function' => 'given', 'file' => 'x.php', 'line' => 3]]);
corvatide_set_transaction_name(str_repeat('n', 300));
corvatide_end_trace(['done' => 1], false);
PHP;
$path = corvatide_temp_path();
$run = corvatide_run($code, ['corvatide.enable_cli' => 1, 'corvatide.use_custom_start_trace' => 1,
    'corvatide.enable_backtrace' => 0], corvatide_file_reporter($path));
echo $run['out'], $run['err'];
// An event may carry several "Edge" keys: numbered before decoding.
exec(escapeshellarg(getenv('CORVATIDE_DUMP')) . ' ' . escapeshellarg($path), $lines);
$run['events'] = [];
foreach ($lines as $line) {
    $n = 0;
    $line = preg_replace_callback('/"Edge":/', function () use (&$n) { return '"Edge' . $n++ . '":'; }, $line);
    $event = json_decode($line, true);
    if (!isset($event['__Init'])) {
        $run['events'][] = $event;
    }
}
$ops = [];
foreach ($run['events'] as $i => $e) {
    $ops[substr($e['X-Trace'], 42, 16)] = "#$i";
}
$ops[str_repeat('0B', 8)] = 'incoming';
foreach ($run['events'] as $i => $e) {
    $edges = [];
    for ($n = 0; isset($e["Edge$n"]); $n++) {
        $edges[] = $ops[$e["Edge$n"]] ?? $e["Edge$n"];
        unset($e["Edge$n"]);
    }
    $e['X-Trace'] = substr($e['X-Trace'], 2, 40) === str_repeat('0A', 20) ? 'same task' : 'other task';
    foreach (['_V', 'Memory-Used', 'Memory-Used-Real', 'Memory-Peak', 'Memory-Peak-Real', 'TID', 'Timestamp_u', 'Hostname', 'URL', 'SampleSource', 'SampleRate'] as $key) {
        unset($e[$key]);
    }
    if (isset($e['TransactionName'])) {
        $e['TransactionName'] = strlen($e['TransactionName']) . ' characters';
    }
    echo "#$i edges [", implode(', ', $edges), '] ', json_encode($e, JSON_UNESCAPED_SLASHES), "\n";
}
?>
--EXPECT--
#0 edges [incoming] {"X-Trace":"same task","Label":"entry","Layer":"job","queue":"mail","7":"1"}
#1 edges [#0] {"X-Trace":"same task","Label":"entry","Layer":"db","q":"SELECT 1"}
#2 edges [#1] {"X-Trace":"same task","Label":"checkpoint","step":"2"}
#3 edges [#1, #2] {"X-Trace":"same task","Label":"exit","Layer":"db"}
#4 edges [#3] {"X-Trace":"same task","Label":"error","Layer":"app","Backtrace":"#0 Command line code(10): corvatide_log_error(String, String, 1024, NULL, false)\n#1 {main}","Spec":"error","ErrorClass":"NOTICE","ErrorMsg":"it broke","ErrorLevel":5,"PHPErrorCode":"E_USER_NOTICE"}
#5 edges [#4] {"X-Trace":"same task","Label":"error","Layer":"app","ErrorClass":"LogicException","ErrorMsg":"exception 'LogicException' with message 'bad input' in Command line code:9"}
#6 edges [#5] {"X-Trace":"same task","Label":"error","Layer":"app","ErrorClass":"RuntimeException","ErrorMsg":"exception 'RuntimeException' in Command line code:12"}
#7 edges [#6] {"X-Trace":"same task","Label":"exit","Layer":"job","done":"1","ProfileSpans":-1,"TransactionName":"255 characters","Status":0}