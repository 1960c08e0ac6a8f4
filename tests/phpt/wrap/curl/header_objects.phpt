--TEST--
curl header lines curl converts by running script code (objects) or with a warning (arrays): converted once more at most for the extension's record, never again per transfer, never from inside curl_exec
--SKIPIF--
<?php require __DIR__ . '/../inc/http.inc'; http_skip_unless_curl(); ?>
--FILE--
<?php
require __DIR__ . '/../inc/http.inc';
$base = http_echo_start();

$code = "\$base = '$base';\n" . <<<'PHP'
class Line {
    public static int $calls = 0;
    function __toString(): string { self::$calls++; return 'Accept: object'; }
}
// A line whose conversion resets the handle: converted again at curl_exec(),
// it would undo the transfer's options.
class Resetting {
    public $ch;
    function __toString(): string { if ($this->ch) curl_reset($this->ch); return 'Accept: reset'; }
}
set_error_handler(function ($type, $message) { echo "warning: $message\n"; return true; });
$cases = [
    'setopt' => fn ($ch, $lines) => curl_setopt($ch, CURLOPT_HTTPHEADER, $lines),
    'setopt_array' => fn ($ch, $lines) => curl_setopt_array($ch, [CURLOPT_HTTPHEADER => $lines]),
];
foreach ($cases as $name => $set) {
    $ch = curl_init("$base/echo");
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    $set($ch, [new Line, ['an array'], 'X-A: b']);
    for ($transfer = 0; $transfer < 3; $transfer++) curl_exec($ch);
    echo "$name: ", Line::$calls, " conversions\n";
    Line::$calls = 0;
}
$ch = curl_init("$base/echo");
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
$resetting = new Resetting;
curl_setopt($ch, CURLOPT_HTTPHEADER, [$resetting]);
$resetting->ch = $ch;
echo 'reset: ', strlen(curl_exec($ch)) > 0 ? 'answered' : 'failed', "\n";
PHP;

// Without the extension: one conversion, when the script sets the lines.
// The extension's record of them takes one more, unless curl took them
// merged with the trace headers (an untraced request's curl_setopt()).
foreach (['traced' => [], 'untraced' => ['HTTP_X_TRACE' => HTTP_UNSAMPLED]] as $name => $env) {
    $run = wrap_run($code, ['curl'], [], $env);
    echo "$name:\n", $run['out'], $run['err'];
}
?>
--EXPECT--
traced:
warning: Array to string conversion
setopt: 2 conversions
warning: Array to string conversion
setopt_array: 2 conversions
reset: answered
untraced:
warning: Array to string conversion
setopt: 1 conversions
warning: Array to string conversion
setopt_array: 2 conversions
reset: answered
