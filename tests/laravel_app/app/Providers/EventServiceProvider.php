<?php

namespace App\Providers;

use App\Events\OrderPlaced;
use App\Listeners\SendReceipt;
use App\Listeners\UpdateStock;
use Illuminate\Foundation\Support\Providers\EventServiceProvider as ServiceProvider;

class EventServiceProvider extends ServiceProvider
{
    protected $listen = [
        OrderPlaced::class => [
            SendReceipt::class,
            UpdateStock::class,
        ],
    ];
}
