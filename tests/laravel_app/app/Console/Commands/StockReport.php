<?php

namespace App\Console\Commands;

use App\Models\Order;
use Illuminate\Console\Command;

class StockReport extends Command
{
    protected $signature = 'shop:report';

    protected $description = 'Print the ordered quantity of each item';

    public function handle()
    {
        foreach (Order::orderBy('item')->get() as $order) {
            $this->line($order->item . ' ' . $order->quantity);
        }
        return 0;
    }
}
