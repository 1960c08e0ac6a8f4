<!DOCTYPE html>
<title>Orders</title>
<h1>{{ count($orders) }} orders, {{ $total }} items of {{ $items }} kinds ({{ $currency }})</h1>
<ul>
@foreach ($orders as $order)
  <li>{{ $order->item }}: {{ $order->quantity }}</li>
@endforeach
</ul>
<p>visit {{ $visits }}</p>
