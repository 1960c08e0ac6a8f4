--TEST--
Error callback: which errors become "error" events under each setting, with their keys and backtrace; PHP still reports every error once
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
function warn() { hex2bin('abc'); }
error_reporting(E_ALL & ~E_WARNING | (int) getenv('LEVEL'));
warn();
echo $undefined_notice_free ?? '', "\n";
trigger_error('a notice', E_USER_NOTICE);
@warn();
trigger_error('a user warning', E_USER_WARNING);
PHP;

$unsampled = '2B' . str_repeat('A1', 20) . 'C0FFEE00C0FFEE00' . '00';
$cases = [
    'defaults' => [[], ['LEVEL' => E_WARNING]],
    'report_suppressed_errors' => [['corvatide.report_suppressed_errors' => 1], ['LEVEL' => E_WARNING]],
    'use_error_reporting, warnings left out' => [['corvatide.use_error_reporting' => 1], ['LEVEL' => 0]],
    'use_error_reporting, all' => [['corvatide.use_error_reporting' => 1], ['LEVEL' => E_WARNING]],
    'use_error_reporting + suppressed' => [['corvatide.use_error_reporting' => 1, 'corvatide.report_suppressed_errors' => 1], ['LEVEL' => 0]],
    'enable_error_callback off' => [['corvatide.enable_error_callback' => 0], ['LEVEL' => E_WARNING]],
    'untraced request' => [[], ['LEVEL' => E_WARNING, 'HTTP_X_TRACE' => $unsampled]],
];
foreach ($cases as $name => [$ini, $env]) {
    $run = wrap_run($code, [], $ini + ['display_errors' => 'stderr', 'log_errors' => 0], $env);
    echo "$name:\n";
    foreach ($run['events'] as $e) {
        if ($e['Label'] !== 'error') {
            continue;
        }
        printf("  %s %s %s level %d%s; %s\n", $e['PHPErrorCode'], $e['ErrorClass'],
            json_encode($e['ErrorMsg'], JSON_UNESCAPED_SLASHES), $e['ErrorLevel'],
            isset($e['PHPSuppressed']) ? ", suppressed {$e['PHPSuppressed']}" : '',
            preg_replace('/\/tmp\/\S+\.php/', 'F', $e['Backtrace'] ?? 'no backtrace'));
    }
    echo '  PHP reported: ', count(corvatide_lines($run['err'], 'on line')), "\n";
}
?>
--EXPECTF--
defaults:
  E_WARNING WARNING "PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in %s on line 2" level 4; #0 F(2): hex2bin(String)
#1 F(4): warn()
#2 {main}
  E_USER_WARNING WARNING "PHP Warning:  a user warning in %s on line 8" level 4; #0 F(8): trigger_error(String, 512)
#1 {main}
  PHP reported: 3
report_suppressed_errors:
  E_WARNING WARNING "PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in %s on line 2" level 4, suppressed 0; #0 F(2): hex2bin(String)
#1 F(4): warn()
#2 {main}
  E_WARNING WARNING "PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in %s on line 2" level 4, suppressed 1; #0 F(2): hex2bin(String)
#1 F(7): warn()
#2 {main}
  E_USER_WARNING WARNING "PHP Warning:  a user warning in %s on line 8" level 4, suppressed 0; #0 F(8): trigger_error(String, 512)
#1 {main}
  PHP reported: 3
use_error_reporting, warnings left out:
  E_USER_NOTICE NOTICE "PHP Notice:  a notice in %s on line 6" level 5; #0 F(6): trigger_error(String, 1024)
#1 {main}
  E_USER_WARNING WARNING "PHP Warning:  a user warning in %s on line 8" level 4; #0 F(8): trigger_error(String, 512)
#1 {main}
  PHP reported: 2
use_error_reporting, all:
  E_WARNING WARNING "PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in %s on line 2" level 4; #0 F(2): hex2bin(String)
#1 F(4): warn()
#2 {main}
  E_USER_NOTICE NOTICE "PHP Notice:  a notice in %s on line 6" level 5; #0 F(6): trigger_error(String, 1024)
#1 {main}
  E_USER_WARNING WARNING "PHP Warning:  a user warning in %s on line 8" level 4; #0 F(8): trigger_error(String, 512)
#1 {main}
  PHP reported: 3
use_error_reporting + suppressed:
  E_USER_NOTICE NOTICE "PHP Notice:  a notice in %s on line 6" level 5, suppressed 0; #0 F(6): trigger_error(String, 1024)
#1 {main}
  E_WARNING WARNING "PHP Warning:  hex2bin(): Hexadecimal input string must have an even length in %s on line 2" level 4, suppressed 1; #0 F(2): hex2bin(String)
#1 F(7): warn()
#2 {main}
  E_USER_WARNING WARNING "PHP Warning:  a user warning in %s on line 8" level 4, suppressed 0; #0 F(8): trigger_error(String, 512)
#1 {main}
  PHP reported: 2
enable_error_callback off:
  PHP reported: 3
untraced request:
  PHP reported: 3