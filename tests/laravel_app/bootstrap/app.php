<?php

// Everything the application writes (storage, compiled views, the framework's
// caches, the SQLite database) lives in SHOP_RUN_DIR, a folder the test
// creates; the source tree stays read-only.
$run = getenv('SHOP_RUN_DIR') ?: sys_get_temp_dir() . '/laravel-shop';

foreach (['SERVICES' => 'services', 'PACKAGES' => 'packages', 'CONFIG' => 'config',
          'ROUTES' => 'routes', 'EVENTS' => 'events'] as $key => $file) {
    $_SERVER["APP_{$key}_CACHE"] = $_ENV["APP_{$key}_CACHE"] = "$run/cache/$file.php";
}

$app = new Illuminate\Foundation\Application(dirname(__DIR__));
$app->useStoragePath($run . '/storage');

$app->singleton(Illuminate\Contracts\Http\Kernel::class, App\Http\Kernel::class);
$app->singleton(Illuminate\Contracts\Console\Kernel::class, App\Console\Kernel::class);
$app->singleton(Illuminate\Contracts\Debug\ExceptionHandler::class, App\Exceptions\Handler::class);

return $app;
