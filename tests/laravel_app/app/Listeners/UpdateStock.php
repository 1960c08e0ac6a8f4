<?php

namespace App\Listeners;

use App\Events\OrderPlaced;
use Illuminate\Contracts\Queue\ShouldQueue;
use Illuminate\Support\Facades\DB;

class UpdateStock implements ShouldQueue
{
    public function handle(OrderPlaced $event)
    {
        DB::table('stock')->updateOrInsert(['item' => $event->order->item], ['reserved' => $event->order->quantity]);
    }
}
