--TEST--
error_log() with unusual arguments: the script sees the diagnostics and the logged bytes it sees without the extension, and the event its message
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$log = corvatide_temp_path('.log');
$code = <<<PHP
class Text { public \$calls = 0; function __toString(): string { \$this->calls++; return 'from an object'; } }
set_error_handler(function (\$type, \$message) { echo "handler: \$message\\n"; return true; });
error_log('null destination', 4, null, null);
error_log('null type', null);
error_log('fraction type', 4.5);
error_log(42, 4);
\$text = new Text;
error_log(\$text, 4);
echo "__toString calls: {\$text->calls}\\n";
try { error_log('bad type', 'x'); } catch (TypeError \$e) { echo get_class(\$e), "\\n"; }
try { error_log('nul in path', 3, "$log\\0x"); } catch (ValueError \$e) { echo get_class(\$e), "\\n"; }
error_log("binary\\0message", 3, '$log');
echo json_encode(file_get_contents('$log')), "\\n";
PHP;

$ini = ['display_errors' => 'stderr', 'corvatide.log_trace_id' => 'disabled'];
@unlink($log);
$with = wrap_run($code, [], $ini);
@unlink($log);
$script = corvatide_temp_path('.php');
file_put_contents($script, "<?php\n" . $code);
$cmd = [PHP_BINARY, '-n', '-d', 'display_errors=stderr'];
if (wrap_jit()) {
    array_push($cmd, '-d', 'zend_extension=opcache');
    foreach (wrap_jit_ini() as $key => $value) {
        array_push($cmd, '-d', "$key=$value");
    }
}
$cmd[] = $script;
$proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
$without = ['out' => stream_get_contents($pipes[1]), 'err' => stream_get_contents($pipes[2])];
proc_close($proc);

echo $with['out'];
echo $with['out'] === $without['out'] ? "same output\n" : "output differs:\n{$without['out']}\n";
echo $with['err'] === $without['err'] ? "same stderr\n" : "stderr differs:\n{$with['err']}---\n{$without['err']}\n";
foreach ($with['events'] as $e) {
    if ($e['Label'] === 'error_log') {
        echo 'event: ', json_encode($e['Message']), "\n";
    }
}

// With the trace id appended, a message's NUL bytes stay in the file.
@unlink($log);
wrap_run("error_log(\"a\\0b\", 3, '$log');", [], ['corvatide.log_trace_id' => 'enabled']);
echo preg_replace('/=[0-9A-F]{40}-1/', '=ID', json_encode(file_get_contents($log))), "\n";
?>
--EXPECT--
handler: error_log(): Passing null to parameter #2 ($message_type) of type int is deprecated
handler: Implicit conversion from float 4.5 to int loses precision
__toString calls: 1
TypeError
ValueError
"binary\u0000message"
same output
same stderr
event: "null destination"
event: "null type"
event: "fraction type"
event: "42"
event: "from an object"
event: "binary"
"a\u0000b [cv.traceId=ID]"
