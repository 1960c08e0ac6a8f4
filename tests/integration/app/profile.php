<?php
// Work for the profiler: ?ms=N spins N milliseconds in a function;
// &exit=1 leaves through exit() from inside it; &limit=S sets a time limit
// of S seconds and spins until it strikes.
function spin_for(float $seconds, bool $leave): void
{
    $until = microtime(true) + $seconds;
    while (microtime(true) < $until) {
    }
    if ($leave) {
        echo "left\n";
        exit();
    }
}

if (isset($_GET['limit'])) {
    set_time_limit((int) $_GET['limit']);
    spin_for(3600, false);
}
spin_for(((int) ($_GET['ms'] ?? 50)) / 1000, isset($_GET['exit']));
echo "done\n";
