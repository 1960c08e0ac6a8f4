<?php
// Service B of the two-service application: answers with the trace headers
// it was called with.
header('Content-Type: application/json');
echo json_encode([
    'x-trace' => $_SERVER['HTTP_X_TRACE'] ?? null,
    'traceparent' => $_SERVER['HTTP_TRACEPARENT'] ?? null,
    'tracestate' => $_SERVER['HTTP_TRACESTATE'] ?? null,
]);
