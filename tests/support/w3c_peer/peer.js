// Test-only: OpenTelemetry's W3C trace context propagator as a peer.
//
//   node peer.js extract '{"traceparent": "...", "tracestate": "..."}'
//     prints the span context the peer reads from those headers (or null)
//   node peer.js inject '{"traceId": "...", "spanId": "...", "traceFlags": 1, "traceState": "a=1,b=2"}'
//     prints the headers the peer sends for that span context
'use strict';
const path = require('path');
const modules = process.env.W3C_PEER_MODULES || path.join(__dirname, 'node_modules');
const api = require(path.join(modules, '@opentelemetry/api'));
const core = require(path.join(modules, '@opentelemetry/core'));

const propagator = new core.W3CTraceContextPropagator();
const [mode, input] = process.argv.slice(2);
const data = JSON.parse(input);

if (mode === 'extract') {
  const context = propagator.extract(api.ROOT_CONTEXT, data, api.defaultTextMapGetter);
  const span = api.trace.getSpanContext(context);
  console.log(JSON.stringify(span ? {
    traceId: span.traceId, spanId: span.spanId, traceFlags: span.traceFlags,
    traceState: span.traceState ? span.traceState.serialize() : null,
  } : null));
} else if (mode === 'inject') {
  const span = {traceId: data.traceId, spanId: data.spanId, traceFlags: data.traceFlags, isRemote: true,
    traceState: data.traceState ? new core.TraceState(data.traceState) : undefined};
  const carrier = {};
  propagator.inject(api.trace.setSpanContext(api.ROOT_CONTEXT, span), carrier, api.defaultTextMapSetter);
  console.log(JSON.stringify(carrier));
} else {
  process.exit(2);
}
