--TEST--
Engine sandbox: reading the transaction settings file leaves the script's error state as it was
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

// parse_ini_file() warns about a malformed file at request start-up, before
// the script runs. The warning is reported as ever; the script must not find
// it as its own last error, nor a changed error_reporting.
$broken = corvatide_temp_path('.ini');
file_put_contents($broken, "[admin]\ntype = url\nregexp = \"unterminated\nsection = {oops\n");
$valid = corvatide_temp_path('.ini');
file_put_contents($valid, "[assets]\ntype = url\nextensions = \"css\"\ntracing = disabled\n");

function script_state(string $file): string
{
    $run = corvatide_run('echo "script: ", json_encode(["last" => error_get_last(), "reporting" => error_reporting()], JSON_UNESCAPED_SLASHES), "\n";', [
        'corvatide.enable_cli' => 1,
        'corvatide.transaction_settings_file' => $file,
        'error_reporting' => E_ALL & ~E_NOTICE,
        'display_errors' => 1,
    ], ['CORVATIDE_REPORTER' => 'null', 'REQUEST_URI' => '/site.css', 'HTTP_HOST' => 'shop.example']);
    $out = str_replace(preg_replace('/\.missing$/', '', $file), 'FILE', $run['out']);
    return implode("\n", array_filter(explode("\n", $out), fn ($line) => trim($line) !== '')) . "\nstatus: {$run['status']}";
}

echo "malformed:\n", script_state($broken), "\n";
echo "valid:\n", script_state($valid), "\n";
echo "missing (warned outside the sandbox):\n", script_state($broken . '.missing'), "\n";
?>
--EXPECTF--
malformed:
Warning: syntax error, unexpected end of file, expecting %s in FILE on line 5
 in Unknown on line 0
script: {"last":null,"reporting":32759}
status: 0
valid:
script: {"last":null,"reporting":32759}
status: 0
missing (warned outside the sandbox):
Warning: File 'FILE.missing' not found. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
script: {"last":{"type":2,"message":"File 'FILE.missing' not found. Check your configuration 'corvatide.transaction_settings_file'","file":"Unknown","line":0},"reporting":32759}
status: 0
