<?php
// What test_database_jit.py asks for: ?n=queries per family, and the MySQL
// connection (host, port, user, password, db) when there is a server.
if (!function_exists('db_loop_sqlite')) {
    require __DIR__ . '/db_functions.php';
}
$n = (int) ($_GET['n'] ?? 1000);
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
$answer = ['jit' => (bool) ($status['jit']['on'] ?? false), 'preloaded' => isset($status['preload_statistics']),
    'sqlite' => db_loop_sqlite($n)];
if (isset($_GET['host'])) {
    $answer['mysqli'] = db_loop_mysqli($_GET, $n);
    $answer['pdo_mysql'] = db_loop_pdo_mysql($_GET, $n);
}
header('Content-Type: application/json');
echo json_encode($answer);
