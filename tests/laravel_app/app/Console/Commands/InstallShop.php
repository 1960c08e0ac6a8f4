<?php

namespace App\Console\Commands;

use Illuminate\Console\Command;
use Illuminate\Database\Schema\Blueprint;
use Illuminate\Support\Facades\DB;
use Illuminate\Support\Facades\Schema;

// Creates the SQLite database's tables and a few orders.
class InstallShop extends Command
{
    protected $signature = 'shop:install';

    protected $description = 'Create the shop tables and sample orders';

    public function handle()
    {
        Schema::create('orders', function (Blueprint $table) {
            $table->increments('id');
            $table->string('item');
            $table->integer('quantity');
        });
        Schema::create('stock', function (Blueprint $table) {
            $table->string('item')->primary();
            $table->integer('reserved');
        });
        Schema::create('jobs', function (Blueprint $table) {
            $table->bigIncrements('id');
            $table->string('queue')->index();
            $table->longText('payload');
            $table->unsignedTinyInteger('attempts');
            $table->unsignedInteger('reserved_at')->nullable();
            $table->unsignedInteger('available_at');
            $table->unsignedInteger('created_at');
        });
        Schema::create('failed_jobs', function (Blueprint $table) {
            $table->id();
            $table->string('uuid')->unique();
            $table->text('connection');
            $table->text('queue');
            $table->longText('payload');
            $table->longText('exception');
            $table->timestamp('failed_at')->useCurrent();
        });
        foreach ([['teapot', 2], ['kettle', 1], ['saucer', 6]] as [$item, $quantity]) {
            DB::table('orders')->insert(['item' => $item, 'quantity' => $quantity]);
        }
        $this->info('installed');
        return 0;
    }
}
