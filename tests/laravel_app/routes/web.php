<?php

use App\Http\Controllers\OrderController;
use Illuminate\Support\Facades\Cache;
use Illuminate\Support\Facades\Route;

Route::get('/', [OrderController::class, 'index'])->middleware('audit')->name('orders.index');
Route::get('/orders/{id}', [OrderController::class, 'show']);
Route::get('/queue', [OrderController::class, 'queue'])->name('orders.queue');
Route::get('/halt', [OrderController::class, 'halt'])->name('orders.halt');
Route::get('/exhaust', [OrderController::class, 'exhaust'])->name('orders.exhaust');
Route::get('/fail', [OrderController::class, 'fail'])->name('orders.fail');

Route::get('/ping/{word}', function ($word) {
    return response()->json(['pong' => $word, 'cached' => Cache::store('array')->get('ping', 'none')]);
});

// Whether opcache and its JIT are on in this worker.
Route::get('/opcache', function () {
    $status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
    return response()->json([
        'enabled' => (bool) ($status['opcache_enabled'] ?? false),
        'jit' => (bool) ($status['jit']['on'] ?? false),
    ]);
});
