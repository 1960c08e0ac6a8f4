"""A test OTLP/HTTP trace receiver on a loopback port.

It decodes what an exporter posts to /v1/traces, protobuf (with Python
modules that protoc generates at start-up from otlp_proto/, into a temporary
folder) or OTLP JSON, plain, gzip-compressed or chunked, and answers from a
script: each request takes the next scripted answer, then 200.

Answers: "ok"; ("partial", rejected, message); an HTTP status (400, 503...);
(429, retry_after_text); "drop" (close the connection without a word);
("slow", seconds) (wait, then "ok").
"""

import atexit
import base64
import gzip
import http.server
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "otlp_proto")
REQUEST_TYPE = "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest"
_modules = None


def proto_files():
    found = []
    for root, _, files in os.walk(PROTO_DIR):
        found += [os.path.relpath(os.path.join(root, f), PROTO_DIR) for f in files if f.endswith(".proto")]
    return sorted(found)


def modules():
    """The generated trace_service_pb2 module (generated once per process)."""
    global _modules
    if _modules is None:
        out = tempfile.mkdtemp(prefix="corvatide-otlp-pb-")
        atexit.register(shutil.rmtree, out, True)
        subprocess.run(["protoc", "-I", PROTO_DIR, "--python_out", out] + proto_files(), check=True)
        sys.path.insert(0, out)
        _modules = importlib.import_module("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    return _modules


def protoc_decode(body):
    """`protoc --decode` of a protobuf request: the independent reading."""
    return subprocess.run(["protoc", "-I", PROTO_DIR, "--decode", REQUEST_TYPE] + proto_files(),
                          input=body, capture_output=True, check=True).stdout.decode()


def _any_value_pb(value):
    kind = value.WhichOneof("value")
    if kind is None:
        return None
    if kind == "bytes_value":
        return bytes(value.bytes_value)
    return getattr(value, kind)


def _any_value_json(value):
    (kind, v), = value.items()
    if kind == "intValue":
        return int(v)
    if kind == "bytesValue":
        return base64.b64decode(v)
    if kind == "doubleValue":
        return float(v)
    return v


def spans_from_protobuf(body):
    request = modules().ExportTraceServiceRequest()
    request.ParseFromString(body)
    spans = []
    for rs in request.resource_spans:
        resource = {kv.key: _any_value_pb(kv.value) for kv in rs.resource.attributes}
        for ss in rs.scope_spans:
            for s in ss.spans:
                spans.append({
                    "traceId": s.trace_id.hex(), "spanId": s.span_id.hex(), "parentSpanId": s.parent_span_id.hex(),
                    "name": s.name, "kind": s.kind, "start": s.start_time_unix_nano, "end": s.end_time_unix_nano,
                    "attributes": {kv.key: _any_value_pb(kv.value) for kv in s.attributes},
                    "events": [{"name": e.name, "time": e.time_unix_nano,
                                "attributes": {kv.key: _any_value_pb(kv.value) for kv in e.attributes}}
                               for e in s.events],
                    "status": s.status.code, "resource": resource, "scope": ss.scope.name})
    return spans


def spans_from_json(body):
    request = json.loads(body)
    spans = []
    for rs in request.get("resourceSpans", []):
        resource = {a["key"]: _any_value_json(a["value"]) for a in rs.get("resource", {}).get("attributes", [])}
        for ss in rs.get("scopeSpans", []):
            for s in ss.get("spans", []):
                spans.append({
                    "traceId": s["traceId"], "spanId": s["spanId"], "parentSpanId": s.get("parentSpanId", ""),
                    "name": s["name"], "kind": s.get("kind", 0),
                    "start": int(s["startTimeUnixNano"]), "end": int(s["endTimeUnixNano"]),
                    "attributes": {a["key"]: _any_value_json(a["value"]) for a in s.get("attributes", [])},
                    "events": [{"name": e["name"], "time": int(e["timeUnixNano"]),
                                "attributes": {a["key"]: _any_value_json(a["value"])
                                               for a in e.get("attributes", [])}}
                               for e in s.get("events", [])],
                    "status": s.get("status", {}).get("code", 0), "resource": resource,
                    "scope": ss.get("scope", {}).get("name", "")})
    return spans


class Receiver:
    """Records every request: headers, body (decompressed), decoded spans,
    the client's port (one port = one kept-alive connection) and the answer."""

    def __init__(self, script=(), decode=True):
        modules()
        self.decode = decode  # False: keep only sizes (benchmarks)
        self.lock = threading.Lock()
        self.script = list(script)
        self.requests = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                receiver._handle(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def add_script(self, *answers):
        with self.lock:
            self.script.extend(answers)

    def _read_body(self, handler):
        if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body, True
                body += handler.rfile.read(size)
                handler.rfile.readline()
        return handler.rfile.read(int(handler.headers.get("Content-Length", "0"))), False

    def _handle(self, handler):
        raw, chunked = self._read_body(handler)
        with self.lock:
            answer = self.script.pop(0) if self.script else "ok"
        record = {"path": handler.path, "headers": dict(handler.headers), "time": time.monotonic(),
                  "client_port": handler.client_address[1], "chunked": chunked, "answer": answer,
                  "content_type": handler.headers.get("Content-Type", "")}
        if not self.decode:
            record["size"] = len(raw)
            with self.lock:
                self.requests.append(record)
            handler.send_response(200)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        body = gzip.decompress(raw) if handler.headers.get("Content-Encoding") == "gzip" else raw
        record["gzip"] = body is not raw
        record["body"] = body
        try:
            if record["content_type"] == "application/json":
                record["spans"] = spans_from_json(body)
            else:
                record["spans"] = spans_from_protobuf(body)
        except Exception as e:  # recorded: the test looks
            record["spans"], record["error"] = [], repr(e)
        with self.lock:
            self.requests.append(record)

        if answer == "drop":
            handler.close_connection = True
            handler.connection.shutdown(2)
            return
        if isinstance(answer, tuple) and answer[0] == "slow":
            time.sleep(answer[1])
            answer = "ok"
        json_answer = record["content_type"] == "application/json"
        status, headers, payload = 200, {}, b""
        if isinstance(answer, tuple) and answer[0] == "partial":
            if json_answer:
                payload = json.dumps({"partialSuccess": {"rejectedSpans": str(answer[1]),
                                                         "errorMessage": answer[2]}}).encode()
            else:
                response = modules().ExportTraceServiceResponse()
                response.partial_success.rejected_spans = answer[1]
                response.partial_success.error_message = answer[2]
                payload = response.SerializeToString()
        elif isinstance(answer, tuple):
            status, headers = answer[0], {"Retry-After": answer[1]}
        elif isinstance(answer, int):
            status, payload = answer, b"scripted answer"
        elif json_answer:
            payload = b"{}"
        handler.send_response(status)
        handler.send_header("Content-Type", record["content_type"] if status == 200 else "text/plain")
        handler.send_header("Content-Length", str(len(payload)))
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(payload)

    def spans(self):
        """Every span of the requests answered OK (partial ones included)."""
        with self.lock:
            return [s for r in self.requests if r["answer"] == "ok" or (isinstance(r["answer"], tuple) and
                                                                        r["answer"][0] in ("partial", "slow"))
                    for s in r["spans"]]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
