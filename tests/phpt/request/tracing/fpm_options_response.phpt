--TEST--
Under php-fpm: line breaks and other control characters in ignored trigger-trace keys stay out of the response header, without a warning
--SKIPIF--
<?php
require __DIR__ . '/../inc/fpm.inc';
if (!corvatide_fpm_binary()) {
    die('skip php-fpm is not installed');
}
?>
--FILE--
<?php
require __DIR__ . '/../inc/fpm.inc';

$fpm = corvatide_fpm_start([], corvatide_file_reporter(corvatide_temp_path()));
file_put_contents("{$fpm['docroot']}/index.php", '<?php echo "served\n";');

$cases = [
    'plain' => 'trigger-trace;foo;bar',
    'header injection' => "trigger-trace;a\r\nSet-Cookie: x=1",
    'bare line feed' => "trigger-trace;b\nc",
    'bare carriage return' => "trigger-trace;d\re",
    'other controls' => "trigger-trace;f\x01\x7fg",
];
foreach ($cases as $name => $options) {
    $response = corvatide_fpm_request($fpm, 'index.php', ['HTTP_X_TRACE_OPTIONS' => $options]);
    [$head, $body] = explode("\r\n\r\n", $response, 2);
    $lines = explode("\r\n", $head);
    // Exactly one line of the answer, and no line the client made up.
    echo "$name: ", json_encode(array_values(preg_grep('/^(X-Trace-Options-Response|Set-Cookie):/i', $lines))),
        ' ', json_encode(trim($body)), "\n";
}
?>
--EXPECT--
plain: ["X-Trace-Options-Response: trigger-trace=ok;ignored=foo,bar"] "served"
header injection: ["X-Trace-Options-Response: trigger-trace=ok;ignored=aSet-Cookie: x"] "served"
bare line feed: ["X-Trace-Options-Response: trigger-trace=ok;ignored=bc"] "served"
bare carriage return: ["X-Trace-Options-Response: trigger-trace=ok;ignored=de"] "served"
other controls: ["X-Trace-Options-Response: trigger-trace=ok;ignored=fg"] "served"
