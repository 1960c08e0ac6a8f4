#!/usr/bin/python3
"""Serves the sample application with the extension loaded and shows what
it traced: run by scripts/demo, which builds the two programs first.

Requests sent:
  1. a plain request: a new trace;
  2. a request that carries a caller's X-Trace: the trace is continued;
  3. a signed trigger-trace request, as a tracing-aware client sends it;
  4. a page that queries a private MariaDB through mysqli and PDO: its trace
     has a span per query (php_mysqli, php_pdo);
  5. service A, which calls service B with curl and with curl_multi: one
     trace across both services, A's cURL spans ending with an edge to B;
  6. a page that keeps a basket in a private Redis and prices in a private
     memcached: a span per cache call (phpredis, memcached), the Redis
     pipeline one span with an info event per queued command;
  7. a profiled request: its samples as folded stacks and a flame graph;
  8. the main page of a Laravel application (tests/laravel_app): its span
     tree, the framework's phases, queries and cache calls included.
Then, with --collector, the MariaDB page once more with the agent reporting to
the local collector, which exports OTLP spans to a test OTLP receiver: the
span tree that receiver got.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import laravel_app  # noqa: E402
import servers  # noqa: E402
import stack  # noqa: E402


def isolated():
    """Runs this script again inside a private network namespace when it can
    (as root): only loopback exists there, so nothing can leave the machine."""
    if os.geteuid() != 0 or os.environ.get("CORVATIDE_DEMO_ISOLATED"):
        return
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return
    env = dict(os.environ, CORVATIDE_DEMO_ISOLATED="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "demo", sys.executable] + sys.argv
    sys.exit(subprocess.run(cmd, env=env).returncode)


def show(title, resp):
    print("\n== %s" % title)
    print("   HTTP %d, %s" % (resp.status, resp.body.decode().strip()))
    for name in ("X-Trace", "X-Trace-Options-Response"):
        if resp.header(name):
            print("   %s: %s" % (name, resp.header(name)))


def show_tree(dump, web, xtrace):
    """The events of one trace in the order they were written, with the
    edges that tie them together (an event may have several)."""
    task = xtrace[2:42]
    lines = []
    for path in web.event_files().values():
        out = subprocess.run([dump, path], check=True, capture_output=True, text=True).stdout
        lines += [line for line in out.splitlines() if ('"X-Trace":"2B%s' % task) in line]
    events = sorted((json.loads(line)["Timestamp_u"], line) for line in lines)
    print("\n== one trace across two services (task %s)" % task)
    for _, line in events:
        event = json.loads(line)
        what = event.get("URL") or event.get("RemoteURL") or event.get("TransactionName") or ""
        if event.get("Layer") == "cURL" and "RemoteURL" in event:
            what = "%s %s" % (event.get("HTTPMethod"), event.get("HTTPStatus"))
        edges = ",".join(re.findall(r'"Edge":"([0-9A-F]+)"', line)) or "-"
        print("   %-9s %-6s %-5s op %s  edges %-35s %s" % (event.get("SN", ""), event["Layer"], event["Label"],
                                                          event["X-Trace"][42:58], edges, what))


def show_otlp_export(args, db):
    import otlp_receiver
    import test_collector_metrics
    test_collector_metrics.COLLECTOR_BIN = args.collector
    receiver = otlp_receiver.Receiver()
    collector = test_collector_metrics.Collector(1000000, args=["--otlp-endpoint", receiver.url])
    try:
        with stack.Stack(extension=args.extension, reporter="ssl", env=collector.agent_env(),
                         ini=stack.MYSQL_EXTENSIONS, pool_ini=stack.pool_environment(db.env())) as web:
            print("\n== the agent reports to corvatide-collector on 127.0.0.1:%d, which exports OTLP to %s"
                  % (collector.port, receiver.url))
            # The workers sample once they have the collector's settings.
            deadline = time.monotonic() + 15
            resp = web.request("/shop/orders?customer=7")
            while not resp.header("X-Trace").endswith("01") and time.monotonic() < deadline:
                time.sleep(0.3)
                resp = web.request("/shop/orders?customer=7")
            show("GET /shop/orders?customer=7", resp)
            trace_id = resp.header("X-Trace")[2:34].lower()
            deadline = time.monotonic() + 15
            spans = []
            while time.monotonic() < deadline:
                spans = [s for s in receiver.spans() if s["traceId"] == trace_id]
                if any(not s["parentSpanId"] for s in spans):
                    break
                time.sleep(0.2)
        kinds = {1: "INTERNAL", 2: "SERVER", 3: "CLIENT"}
        print("\n== what the OTLP receiver got for trace %s (%d spans)" % (trace_id, len(spans)))

        def tree(parent, depth):
            for s in sorted((s for s in spans if s["parentSpanId"] == parent), key=lambda s: s["start"]):
                detail = s["attributes"].get("Query") or s["attributes"].get("URL") or ""
                print("   %s%s %s %s %.2f ms %s" % ("  " * depth, s["spanId"], s["name"], kinds.get(s["kind"]),
                                                  (s["end"] - s["start"]) / 1e6, detail))
                tree(s["spanId"], depth + 1)
        tree("", 0)
    finally:
        collector.stop()
        collector.cleanup()
        receiver.close()


def show_profile(web, args, xtrace):
    """The profiled request's samples as folded stacks, and its flame graph."""
    path = web.event_files()[next(pid for pid, events in web.events(args.dump).items()
                                  if any(e.get("X-Trace") == xtrace for e in events))]
    # The span is sent just after the request: wait for its exit event.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out = subprocess.run([args.dump, path], check=True, capture_output=True, text=True).stdout
        if any(json.loads(line).get("Spec") == "profiling" and json.loads(line).get("Label") == "exit"
               and json.loads(line)["X-Trace"][2:42] == xtrace[2:42] for line in out.splitlines()):
            break
        time.sleep(0.1)
    print("\n== its profile, as corvatide-dump --folded prints it (all profiled requests of that worker)")
    folded = subprocess.run([args.dump, "--folded", path], check=True, capture_output=True, text=True).stdout
    for line in folded.splitlines():
        print("   " + line)
    if args.flamegraph:
        subprocess.run([args.dump, "--flamegraph", args.flamegraph, path], check=True)
        print("   flame graph written to %s" % args.flamegraph)


def show_laravel(args, redis):
    """The Laravel application's main page, traced, and its span tree."""
    import shutil
    import tempfile
    run_dir = tempfile.mkdtemp(prefix="corvatide-demo-laravel-")
    try:
        laravel_app.prepare(run_dir)
        with laravel_app.laravel_stack(run_dir, args.extension, redis=redis, env=stack.WIDE_OPEN_BUCKETS,
                                       workers=1) as web:
            print("\n== a Laravel 8 application (tests/laravel_app) on nginx 127.0.0.1:%d, opcache and its JIT on"
                  % web.http_port)
            resp = web.request("/", {"X-Trace": "2B" + os.urandom(28).hex().upper() + "01"})
            print("   GET / -> HTTP %d, X-Trace: %s" % (resp.status, resp.header("X-Trace")))
            xtrace = resp.header("X-Trace")
            web.wait_for_event(args.dump, xtrace)
            events = [e for e in web.all_events(args.dump) if e.get("X-Trace", "")[2:42] == xtrace[2:42]]
            print("\n== its span tree (%d events)" % len(events))
            try:
                tree = laravel_app.format_tree(laravel_app.span_tree(events))
            except ValueError as e:
                tree = "not one tree: %s" % e
            for line in tree.splitlines():
                print("   " + line)
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--collector", help="corvatide-collector: also show an OTLP export")
    parser.add_argument("--flamegraph", help="where to write the profiled request's flame graph (SVG)")
    args = parser.parse_args()
    isolated()

    with servers.MariaDB() as db, servers.Redis() as redis, servers.Memcached() as cache, \
            stack.Stack(extension=args.extension,
                        ini=stack.MYSQL_EXTENSIONS + "extension = curl\n" + stack.CACHE_EXTENSIONS,
                        pool_ini=stack.pool_environment(dict(db.env(), **redis.env(), **cache.env()))) as web:
        print("== nginx on 127.0.0.1:%d, php-fpm with %s" % (web.http_port, os.path.basename(args.extension)))
        print("   MariaDB on 127.0.0.1:%d (database %s), Redis on 127.0.0.1:%d, memcached on 127.0.0.1:%d,"
              " each in a temporary folder" % (db.port, db.database, redis.port, cache.port))
        print("   events go to %s<pid>, one file per php-fpm process" % web.trace_path)
        responses = []

        resp = web.request("/shop/products?page=2")
        show("GET /shop/products?page=2 (no X-Trace: a new trace)", resp)
        responses.append(resp)

        caller = "2B" + os.urandom(28).hex().upper() + "01"
        resp = web.request("/shop/cart", {"X-Trace": caller})
        show("GET /shop/cart with X-Trace: %s (continued)" % caller, resp)
        responses.append(resp)

        options = "trigger-trace;ts=%d;custom-customer=4711;pd-keys=demo" % int(time.time())
        signature = stack.sign_options(options)
        resp = web.request("/shop/checkout", {"X-Trace-Options": options, "X-Trace-Options-Signature": signature})
        show("GET /shop/checkout with X-Trace-Options: %s (signed trigger trace)" % options, resp)
        responses.append(resp)

        resp = web.request("/shop/orders?customer=42")
        show("GET /shop/orders?customer=42 (mysqli and PDO queries to MariaDB)", resp)
        responses.append(resp)

        resp = web.request("/service-a/curl")
        show("GET /service-a/curl (service A calls service B with curl)", resp)
        responses.append(resp)
        resp = web.request("/service-a/multi")
        show("GET /service-a/multi (service A calls service B twice with curl_multi)", resp)
        responses.append(resp)
        two_services = resp

        resp = web.request("/shop/basket?customer=42")
        show("GET /shop/basket?customer=42 (phpredis and memcached calls)", resp)
        responses.append(resp)

        resp = web.request("/profile?ms=400")
        show("GET /profile?ms=400 (profiled: the sampling profiler is on for this location)", resp)
        responses.append(resp)
        profiled = resp

        for resp in responses:
            web.wait_for_event(args.dump, resp.header("X-Trace"))
        show_profile(web, args, profiled.header("X-Trace"))
        print("\n== the traces, as corvatide-dump prints them")
        for pid, path in sorted(web.event_files().items()):
            role = "master" if pid == web.master_pid() else "worker"
            print("\n-- %s (php-fpm %s %d)" % (os.path.basename(path), role, pid))
            out = subprocess.run([args.dump, path], check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                event = json.loads(line)
                print("   " + line if "__Init" in event else "   [%s] %s" % (event.get("Label"), line))
        show_tree(args.dump, web, two_services.header("X-Trace"))
        if args.collector:
            show_otlp_export(args, db)
        show_laravel(args, redis)
    print("\n== stopped nginx, php-fpm, MariaDB, Redis and memcached; removed their temporary folders")


if __name__ == "__main__":
    main()
