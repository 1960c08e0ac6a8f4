--TEST--
A request without X-Trace starts a new trace: entry without edge, exit with an edge to it, keys in order
--FILE--
<?php
require __DIR__ . '/request.inc';

$run = request_run([], [], 'echo "script ran\n";');
echo $run['out'], $run['err'];
[$entry, $exit] = $run['events'];
echo labels($run['events']), "\n";

echo implode(',', array_keys($entry)), "\n";
echo implode(',', array_keys($exit)), "\n";
var_dump(xtrace_task($entry['X-Trace']) === xtrace_task($exit['X-Trace']));
var_dump(xtrace_flags($entry['X-Trace']), xtrace_flags($exit['X-Trace']));
var_dump($exit['Edge'] === xtrace_op($entry['X-Trace']));
var_dump($entry['Layer'], $exit['Layer']);
// The local file reporter samples everything from its own default record.
var_dump($entry['SampleSource'], $entry['SampleRate']);
var_dump($exit['TransactionName'], $exit['ProfileSpans'], $exit['Status']);
var_dump($entry['Memory-Used'] > 0, $exit['Memory-Peak'] >= $exit['Memory-Used']);
?>
--EXPECT--
script ran
entry,exit
_V,X-Trace,Label,Layer,Memory-Used,Memory-Used-Real,Memory-Peak,Memory-Peak-Real,URL,SampleSource,SampleRate,TID,Timestamp_u,Hostname
_V,X-Trace,Label,Layer,Memory-Used,Memory-Used-Real,Memory-Peak,Memory-Peak-Real,ProfileSpans,TransactionName,Status,Edge,TID,Timestamp_u,Hostname
bool(true)
string(2) "01"
string(2) "01"
bool(true)
string(3) "PHP"
string(3) "PHP"
int(6)
int(1000000)
string(19) "Standard input code"
int(-1)
int(0)
bool(true)
bool(true)
