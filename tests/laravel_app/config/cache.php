<?php

return [
    'default' => 'file',
    'stores' => [
        'array' => ['driver' => 'array', 'serialize' => false],
        'file' => ['driver' => 'file', 'path' => storage_path('framework/cache/data')],
        // Used only where a test started a Redis and named it in REDIS_PORT.
        'redis' => ['driver' => 'redis', 'connection' => 'cache', 'enabled' => (bool) env('REDIS_PORT')],
    ],
    'prefix' => 'shop_cache',
];
