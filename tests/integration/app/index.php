<?php
// Front controller of the sample application: every path lands here.
// ?status=N answers with that HTTP status; ?work=N does N units of work;
// ?metric=NAME records custom metrics.
$status = (int) ($_GET['status'] ?? 200);
http_response_code($status >= 100 && $status <= 599 ? $status : 200);
header('Content-Type: application/json');

// ?metric=NAME records custom metrics through the userland API.
if (isset($_GET['metric']) && function_exists('corvatide_metric_increment')) {
    corvatide_metric_increment((string) $_GET['metric'], 2, false, '', ['source' => 'app']);
    corvatide_metric_summary((string) $_GET['metric'] . '.value', 1.5, 1, false, '', ['source' => 'app']);
}

$sum = 0;
for ($i = 0, $n = (int) ($_GET['work'] ?? 0) * 1000; $i < $n; $i++) {
    $sum += $i % 7;
}

echo json_encode([
    'pid' => getmypid(),
    'uri' => $_SERVER['REQUEST_URI'] ?? '',
    'method' => $_SERVER['REQUEST_METHOD'] ?? '',
    'host' => $_SERVER['HTTP_HOST'] ?? '',
    'tracing_extension' => extension_loaded('corvatide'),
    'work' => $sum,
]), "\n";
