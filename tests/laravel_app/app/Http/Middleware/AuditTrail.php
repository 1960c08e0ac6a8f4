<?php

namespace App\Http\Middleware;

use Closure;
use Illuminate\Support\Facades\Cache;

// Route middleware with a terminate step, run after the response was sent.
class AuditTrail
{
    public function handle($request, Closure $next)
    {
        if ($request->query('refuse')) {
            return response('refused by the audit trail', 403);
        }
        return $next($request);
    }

    public function terminate($request, $response)
    {
        Cache::store('array')->put('audit:last', $request->path(), 60);
    }
}
