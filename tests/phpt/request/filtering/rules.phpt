--TEST--
Transaction filtering: URL and extension rules of the settings file over corvatide.tracing
--FILE--
<?php
require __DIR__ . '/../inc/config.inc';

$settings = corvatide_temp_path('.ini');
file_put_contents($settings, <<<'INI'
top_level = ignored

[admin]
type = url
regexp = "https://shop\.example:8080/admin(/.*)?"
tracing = enabled

[regexp-that-does-not-compile]
type = url
regexp = "(["
extensions = "txt"
tracing = disabled

[first]
type = url
regexp = ".*/twice/.*"
tracing = enabled

[second]
type = url
regexp = ".*/twice/.*"
tracing = disabled

[assets]
type = url
extensions = "css js"
tracing = disabled

[other-type]
type = file
extensions = "png"
tracing = disabled

[untyped]
extensions = "png"
tracing = disabled

[bad-mode]
type = url
extensions = "gif"
tracing = maybe

[after-bad-mode]
type = url
extensions = "gif"
tracing = disabled
INI);

// The request's filtering as the debug log reports it, and the warnings.
function filtering(string $tracing, string $file, array $server): string
{
    $run = corvatide_run('', [
        'corvatide.enable_cli' => 1,
        'corvatide.tracing' => $tracing,
        'corvatide.transaction_settings_file' => $file,
    ], ['CORVATIDE_REPORTER' => 'null', 'CORVATIDE_DEBUG_LEVEL' => '6'] + $server);
    $lines = corvatide_lines($run['err'], 'Transaction filtering');
    $result = preg_replace('/^.*Transaction filtering: (.*?) \[api:\d+\].*$/', '$1', end($lines));
    foreach (corvatide_lines($run['out'], 'Warning: ') as $warning) {
        $result .= "\n  " . str_replace($file, 'FILE', $warning);
    }
    return $result;
}

$shop = ['HTTP_HOST' => 'shop.example', 'SERVER_PORT' => '8080'];
$cases = [
    ['disabled', 'admin page over https', $shop + ['HTTPS' => 'on', 'REQUEST_URI' => '/admin/users']],
    ['disabled', 'admin page over http', $shop + ['REQUEST_URI' => '/admin/users']],
    ['disabled', 'shop page', $shop + ['HTTPS' => 'on', 'REQUEST_URI' => '/cart']],
    ['enabled', 'stylesheet', $shop + ['REQUEST_URI' => '/static/site.css']],
    ['', 'stylesheet', $shop + ['REQUEST_URI' => '/static/site.css']],
    ['', 'script', $shop + ['REQUEST_URI' => '/app.js']],
    ['', 'stylesheet with a query', $shop + ['REQUEST_URI' => '/static/site.css?v=2']],
    ['', 'text file (broken regexp, extensions instead)', $shop + ['REQUEST_URI' => '/notes.txt']],
    ['', 'two matching rules', $shop + ['REQUEST_URI' => '/twice/x.css']],
    ['', 'rule types other than url', $shop + ['REQUEST_URI' => '/logo.png']],
    ['', 'unknown tracing mode', $shop + ['REQUEST_URI' => '/anim.gif']],
    ['disabled', 'unknown tracing mode', $shop + ['REQUEST_URI' => '/anim.gif']],
    ['', 'no REQUEST_URI', $shop],
];
foreach ($cases as [$tracing, $name, $server]) {
    echo "tracing='$tracing', $name: ", filtering($tracing, $settings, $server), "\n";
}
echo "missing file: ", filtering('never', $settings . '.missing', $shop + ['REQUEST_URI' => '/admin']), "\n";
?>
--EXPECTF--
tracing='disabled', admin page over https: 'https://shop.example:8080/admin/users' enabled, mode 1
tracing='disabled', admin page over http: mode 0, result 0
tracing='disabled', shop page: mode 0, result 0
tracing='enabled', stylesheet: 'http://shop.example:8080/static/site.css' disabled, mode 0
tracing='', stylesheet: 'http://shop.example:8080/static/site.css' disabled, mode -1
tracing='', script: 'http://shop.example:8080/app.js' disabled, mode -1
tracing='', stylesheet with a query: mode -1, result 1
tracing='', text file (broken regexp, extensions instead): 'http://shop.example:8080/notes.txt' disabled, mode -1
tracing='', two matching rules: 'http://shop.example:8080/twice/x.css' enabled, mode -1
tracing='', rule types other than url: mode -1, result 1
tracing='', unknown tracing mode: mode -1, result 1
  Warning: Unknown tracing mode 'maybe' in file 'FILE' in Unknown on line 0
tracing='disabled', unknown tracing mode: mode 0, result 0
  Warning: Unknown tracing mode 'maybe' in file 'FILE' in Unknown on line 0
tracing='', no REQUEST_URI: mode -1, result 1
  Warning: php-7/api:%d:php_vorn_record_span(): Corvatide extension couldn't find REQUEST_URI in Unknown on line 0
  Warning: php-7/api:%d:php_vorn_record_span(): Corvatide extension detected empty transaction name in Unknown on line 0
missing file: mode 0, result 0
  Warning: File 'FILE' not found. Check your configuration 'corvatide.transaction_settings_file' in Unknown on line 0
