<?php

namespace App\Http\Controllers;

use App\Events\OrderPlaced;
use App\Models\Order;
use Illuminate\Support\Facades\Cache;
use Illuminate\Support\Facades\DB;

class OrderController extends Controller
{
    // The main page: Eloquent and the query builder, three cache stores, an
    // event and a Blade view.
    public function index()
    {
        $orders = Order::where('quantity', '>', 0)->orderBy('id')->get();
        $total = DB::table('orders')->where('item', '!=', 'nothing')->sum('quantity');
        $items = DB::selectOne("select count(distinct item) as n from orders where item <> 'nothing'")->n;
        $visits = Cache::store('file')->get('orders:visits', 0) + 1;
        Cache::store('file')->put('orders:visits', $visits, 600);
        Cache::store('array')->put('orders:total', $total, 60);
        if (config('cache.stores.redis.enabled')) {
            Cache::store('redis')->put('orders:latest', (string) $orders->last()->item, 60);
            Cache::store('redis')->get('orders:latest');
        }
        event(new OrderPlaced($orders->last()));
        return view('orders', ['orders' => $orders, 'total' => $total, 'items' => $items, 'visits' => $visits]);
    }

    public function show($id)
    {
        $order = Order::findOrFail($id);
        return response()->json(['id' => $order->id, 'item' => $order->item]);
    }

    // Fires the event with the queued listener going to the database queue,
    // for a worker to run later.
    public function queue()
    {
        config(['queue.default' => 'database']);
        foreach (Order::orderBy('id')->take(2)->get() as $order) {
            event(new OrderPlaced($order));
        }
        return response()->json(['queued' => DB::table('jobs')->count()]);
    }

    // Ends the request in the middle of the action, as exit() in a
    // controller does: the spans around it are never left normally.
    public function halt()
    {
        echo 'halted';
        exit(0);
    }

    // Runs out of memory in the middle of the action: a fatal error, after
    // which nothing of the request runs but the shutdown functions.
    public function exhaust()
    {
        ini_set('memory_limit', '32M');
        $blocks = [];
        while (true) {
            $blocks[] = str_repeat('x', 1 << 20);
        }
    }

    public function fail()
    {
        throw new \RuntimeException('the stock ledger is locked');
    }
}
