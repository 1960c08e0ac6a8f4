--TEST--
Hostile request headers: a 64 KB options header of thousands of items, repeated keys and empty items, next to a 10 KB X-Trace
--FILE--
<?php
require __DIR__ . '/request.inc';

$items = [];
for ($i = 0, $length = 0; $length < 70000; $i++) {
    $items[] = 'custom-k' . ($i % 500) . '=v' . $i;  // every key repeated
    $items[] = '';
    $items[] = "junk$i";
    $items[] = '=' . $i;
    $length += strlen(implode(';', array_slice($items, -4))) + 1;
}
$options = substr(implode(';', $items), 0, 65536 - strlen(';trigger-trace')) . ';trigger-trace';
printf("header: %d bytes, %d items\n", strlen($options), count(explode(';', $options)));
$last = 0;  // the last complete custom-k0 item that made it into the header
preg_match_all('/(?:^|;)custom-k0=v(\d+)(?=;)/', $options, $m);
$last = end($m[1]);

$server = ['HTTP_X_TRACE_OPTIONS' => $options, 'HTTP_X_TRACE' => str_repeat("\x01\x80", 5120)];
$run = request_run($server);
echo "stderr: [", $run['err'], "]\n";
echo labels($run['events']), "\n";
$entry = $run['events'][0];
$custom = array_filter($entry, fn ($key) => str_starts_with($key, 'custom-'), ARRAY_FILTER_USE_KEY);
echo count($custom), " custom keys\n";
var_dump($custom['custom-k0'] === "v$last");  // the last of the repeated values wins
var_dump(isset($entry['Edge']), $entry['TriggeredTrace']);

// A signature that cannot match refuses the trigger trace, quietly.
$run = request_run($server + ['HTTP_X_TRACE_OPTIONS_SIGNATURE' => str_repeat("\xff", 300)]);
echo "stderr: [", $run['err'], "]\n";
echo count($run['events']), " events\n";
?>
--EXPECTF--
header: 65536 bytes, %d items
stderr: []
entry,exit
500 custom keys
bool(true)
bool(false)
bool(true)
stderr: []
0 events
