<?php

namespace App\Providers;

use Illuminate\Support\ServiceProvider;

class AppServiceProvider extends ServiceProvider
{
    public function register()
    {
        $this->app->singleton('shop.currency', function () {
            return 'EUR';
        });
    }

    public function boot()
    {
        view()->share('currency', $this->app->make('shop.currency'));
    }
}
