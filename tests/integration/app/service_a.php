<?php
// Service A of the two-service application: calls service B the way the
// path names (/service-a/curl, /service-a/multi, /service-a/stream,
// /service-a/self: A calls itself) and
// answers with what B answered, and B's X-Trace response headers.
header('Content-Type: application/json');
$b = $_SERVER['SERVICE_B_URL'];
$answers = [];
switch (basename(parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH))) {
    case 'curl':
        $ch = curl_init("$b/one");
        curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
        curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: application/json']);
        $answers[] = json_decode(curl_exec($ch), true);
        break;
    case 'multi':
        // As Guzzle's pools do: several transfers at once, messages read as they finish.
        $multi = curl_multi_init();
        $handles = [];
        foreach (['one', 'two'] as $name) {
            $handles[$name] = curl_init("$b/$name");
            curl_setopt($handles[$name], CURLOPT_RETURNTRANSFER, true);
            curl_multi_add_handle($multi, $handles[$name]);
        }
        do {
            curl_multi_exec($multi, $active);
            if ($active) curl_multi_select($multi, 1.0);
            while (curl_multi_info_read($multi)) {
            }
        } while ($active);
        foreach ($handles as $ch) {
            $answers[] = json_decode(curl_multi_getcontent($ch), true);
            curl_multi_remove_handle($multi, $ch);
        }
        break;
    case 'self':
        // A request to itself, which goes on to B: three requests, one trace.
        $ch = curl_init("http://127.0.0.1:{$_SERVER['SERVER_PORT']}/service-a/curl");
        curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
        $answers = json_decode(curl_exec($ch), true);
        break;
    case 'stream':
        $answers[] = json_decode(file_get_contents("$b/one"), true);
        break;
}
echo json_encode($answers);
