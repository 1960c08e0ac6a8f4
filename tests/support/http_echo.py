#!/usr/bin/python3
"""A tiny loopback HTTP server for the outgoing-HTTP tests.

    http_echo.py [--port N] [--tls CERT KEY]

Prints its port on stdout once it listens (on N, or a free one), then
serves until killed; with --tls it speaks HTTPS with that certificate
(tests/keys/localhost.pem: clients trust tests/keys/test-ca.pem). Every
answer is a JSON document of the request: method, path and headers (a list of
[name, value] pairs, in order). The path picks the behaviour:

  /echo                  200 with the JSON
  /fixed                 200 with a fixed short body (benchmarks: the answer
                         does not grow with the request's headers)
  /status/<code>         that status with the JSON
  /slow/<ms>             waits, then answers (status=<code> for another status)
  /redirect?to=<path>    302 to the path
  /xtrace?value=<text>   answers with "X-Trace: <text>" (repeat=<n> for n copies)
  /huge-xtrace           an X-Trace header of 10 KB
  /binary-xtrace         an X-Trace header of raw bytes
  /no-crlf               a last header line ended by LF only
  /close                 closes the connection without an answer

Query "xtrace=<text>" on any path adds that X-Trace to the answer;
"answer=same" answers with the request's X-Trace under another op id (a
callee of the same trace), "answer=other" with an X-Trace of another trace.
"""
import argparse
import json
import socketserver
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status=200, extra=(), raw_lines=()):
        body = json.dumps({"method": self.command, "path": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()],
                           "body": self._body().decode("latin-1")}).encode()
        out = [f"HTTP/1.1 {status} Answer\r\n".encode()]
        for name, value in extra:
            out.append(name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()) + b"\r\n")
        out.append(b"Content-Type: application/json\r\n")
        out.append(f"Content-Length: {len(body)}\r\n".encode())
        for line in raw_lines:
            out.append(line)
        out.append(b"\r\n")
        out.append(body)
        self.wfile.write(b"".join(out))
        self.wfile.flush()

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        extra = []
        if "xtrace" in query:
            extra.append(("X-Trace", query["xtrace"][0]))
        incoming = self.headers.get("X-Trace") or ""
        answer = query.get("answer", [""])[0]
        if answer == "same" and len(incoming) == 60:
            extra.append(("X-Trace", incoming[:42] + "1122334455667788" + incoming[58:]))
        elif answer == "other":
            extra.append(("X-Trace", "2B" + "AB" * 20 + "1122334455667788" + "01"))
        if parts[0] == "status":
            return self._answer(int(parts[1]), extra)
        if parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000)
            return self._answer(int(query.get("status", ["200"])[0]), extra)
        if parts[0] == "redirect":
            return self._answer(302, extra + [("Location", query.get("to", ["/echo"])[0])])
        if parts[0] == "xtrace":
            count = int(query.get("repeat", ["1"])[0])
            return self._answer(200, [("X-Trace", query.get("value", [""])[0])] * count)
        if parts[0] == "huge-xtrace":
            return self._answer(200, [("X-Trace", "2B" + "A" * 10240)])
        if parts[0] == "binary-xtrace":
            return self._answer(200, [("X-Trace", bytes(range(1, 9)) + b"\xff\xfe2B")])
        if parts[0] == "no-crlf":
            return self._answer(200, extra, [b"X-Last: no-cr\n"])
        if parts[0] == "fixed":
            self._body()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.wfile.flush()
            return
        if parts[0] == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        return self._answer(200, extra)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _handle


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    tls = None  # an ssl.SSLContext for HTTPS

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread: a client that
        # never completes it holds up no other.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            try:
                super().finish_request(request, client_address)
            finally:
                self.shutdown_request(request)
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(*args.tls)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
