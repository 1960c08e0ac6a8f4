<?php

namespace App\Listeners;

use App\Events\OrderPlaced;
use Illuminate\Support\Facades\Cache;

class SendReceipt
{
    public function handle(OrderPlaced $event)
    {
        Cache::store('array')->put('receipt:' . $event->order->id, 'sent', 60);
    }
}
