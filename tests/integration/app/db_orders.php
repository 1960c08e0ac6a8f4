<?php
// A page of the sample application that reads from MySQL the way shops do:
// a few mysqli calls and a few PDO ones, against the MariaDB that the pool's
// environment names (CORVATIDE_TEST_MYSQL_*, tests/support/servers.py). The
// demo shows its trace, the database soak (bench/php_fpm_soak.py --database)
// requests it over and over.
$host = getenv('CORVATIDE_TEST_MYSQL_HOST') ?: '127.0.0.1';
$port = (int) getenv('CORVATIDE_TEST_MYSQL_PORT');
$user = getenv('CORVATIDE_TEST_MYSQL_USER');
$password = getenv('CORVATIDE_TEST_MYSQL_PASSWORD');
$db = getenv('CORVATIDE_TEST_MYSQL_DB');
$customer = (int) ($_GET['customer'] ?? 7);

$link = new mysqli($host, $user, $password, $db, $port);
$server = mysqli_query($link, 'SELECT VERSION()')->fetch_row()[0];
$statement = $link->prepare('SELECT ? * 3 AS items');
$statement->bind_param('i', $customer);
$statement->execute();
$items = (int) $statement->get_result()->fetch_row()[0];
$link->close();

$pdo = new PDO("mysql:host=$host;port=$port;dbname=$db", $user, $password,
    [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$orders = $pdo->query("SELECT 'widget' AS item, 2 AS qty UNION ALL SELECT 'gadget', 5")->fetchAll(PDO::FETCH_ASSOC);
$total = $pdo->prepare('SELECT SUM(qty) FROM (SELECT 2 AS qty UNION ALL SELECT ?) AS t');
$total->execute([$customer]);

header('Content-Type: application/json');
echo json_encode([
    'server' => $server,
    'customer' => $customer,
    'items' => $items,
    'orders' => $orders,
    'total' => (int) $total->fetchColumn(),
]), "\n";
