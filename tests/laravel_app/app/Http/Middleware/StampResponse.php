<?php

namespace App\Http\Middleware;

use Closure;

// Global middleware: works before and after the rest of the pipeline.
class StampResponse
{
    public function handle($request, Closure $next)
    {
        $request->attributes->set('shop.started', microtime(true));
        $response = $next($request);
        $response->headers->set('X-Shop-Stamp', 'stamped');
        return $response;
    }
}
