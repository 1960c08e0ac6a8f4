--TEST--
Userland API: generated values of every kind as info, backtrace, edge and tags: only the documented warnings, returns true, false or null, every event readable
--FILE--
<?php
require __DIR__ . '/../inc/wrap.inc';

$code = <<<'PHP'
mt_srand(20261213);
$valid = '2B' . str_repeat('0A', 20) . str_repeat('0B', 8) . '01';
class WithString { public $p = 1; public function __toString(): string { return 'text'; } }
class Plain { public $a = [1]; private $b = 'x'; public $dyn; }
enum Kind: int { case One = 1; }
function gen() { yield 1; }
function value(int $depth) {
    global $valid;
    switch (mt_rand(0, $depth > 3 ? 9 : 13)) {
        case 0: return null;
        case 1: return (bool) mt_rand(0, 1);
        case 2: return mt_rand(PHP_INT_MIN, PHP_INT_MAX);
        case 3: return mt_rand() / 7.0;
        case 4: return str_repeat(chr(mt_rand(0, 255)), mt_rand(0, 3000));
        case 5: return $valid;
        case 6: return ['Layer', 'Edge', 'Label', 'x', ''][mt_rand(0, 4)];
        case 7: return new WithString;
        case 8: return STDERR;
        case 9: return Kind::One;
        case 10: $a = []; for ($i = mt_rand(0, 5); $i > 0; $i--) { $a[mt_rand(0, 1) ? mt_rand(-5, 5) : ['Layer', 'k', "\0x", 'Timestamp'][mt_rand(0, 3)]] = value($depth + 1); } return $a;
        case 11: $o = new Plain; $o->dyn = value($depth + 1); return $o;
        case 12: $a = [1]; $a[] = &$a; return $a;
        default: return [fn () => 1, gen()][mt_rand(0, 1)];
    }
}
$allowed = '/^(corvatide_\w+\(\) (expects |info contains the reserved key|xtrace .* passed in is invalid)|Array to string conversion|Tracing has not yet been started|A trace was already active|Either use_custom_start_trace)/s';
$unexpected = 0;
set_error_handler(function ($type, $message) use ($allowed, &$unexpected) {
    if (!preg_match($allowed, $message)) {
        $unexpected++;
        echo "unexpected: [$type] ", substr($message, 0, 200), "\n";
    }
    return true;
});
$returns = [];
corvatide_start_trace('fuzz');
for ($i = 0; $i < 1500; $i++) {
    try {
        switch ($i % 6) {
            case 0: $r = corvatide_log('layer', 'label', value(0), value(0), value(0)); break;
            case 1: $r = corvatide_log_exit('layer', value(0), value(0), value(0)); break;
            case 2: $r = corvatide_log_error('layer', 'm', mt_rand(-1, 70000), value(0), value(0), value(0)); break;
            case 3: $r = corvatide_log_exception('layer', new Exception('e'), value(0), value(0), value(0)); break;
            case 4: $r = corvatide_metric_increment('m', mt_rand(-3, 3), (bool) mt_rand(0, 1), '', is_array($t = value(0)) ? $t : null); break;
            default: $r = corvatide_end_trace(value(0), value(0), value(0)); corvatide_start_trace('fuzz', '', value(0), value(0)); break;
        }
        $returns[gettype($r)] = true;
    } catch (Error $e) {
        // A value without a string form: the engine's own Error, left to the script.
        if (!str_contains($e->getMessage(), 'could not be converted to string')) {
            $unexpected++;
            echo 'unexpected: ', get_class($e), ': ', $e->getMessage(), "\n";
        }
    }
}
corvatide_end_trace();
ksort($returns);
echo 'returns: ', implode(', ', array_keys($returns)), "\n";
echo "unexpected messages: $unexpected\n";
PHP;
$run = wrap_run($code, [], ['corvatide.use_custom_start_trace' => 1]);
echo $run['out'], $run['err'];
echo 'events read: ', count($run['events']) > 100 ? 'yes' : count($run['events']), "\n";
echo 'status: ', $run['status'], "\n";
?>
--EXPECT--
returns: NULL, boolean
unexpected messages: 0
events read: yes
status: 0
