<?php
// Front controller of the sample application: every path lands here.
// ?status=N answers with that HTTP status; ?work=N does N units of work.
$status = (int) ($_GET['status'] ?? 200);
http_response_code($status >= 100 && $status <= 599 ? $status : 200);
header('Content-Type: application/json');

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
