#!/usr/bin/python3
"""Serves the sample application with the extension loaded and shows what
it traced: run by scripts/demo, which builds the two programs first.

Requests sent:
  1. a plain request: a new trace;
  2. a request that carries a caller's X-Trace: the trace is continued;
  3. a signed trigger-trace request, as a tracing-aware client sends it;
  4. a page that queries a private MariaDB through mysqli and PDO: its trace
     has a span per query (php_mysqli, php_pdo).
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--flamegraph", help="where to write the profiled request's flame graph (SVG)")
    args = parser.parse_args()
    isolated()

    with servers.MariaDB() as db, stack.Stack(extension=args.extension, ini=stack.MYSQL_EXTENSIONS,
                                              pool_ini=stack.pool_environment(db.env())) as web:
        print("== nginx on 127.0.0.1:%d, php-fpm with %s" % (web.http_port, os.path.basename(args.extension)))
        print("   MariaDB on 127.0.0.1:%d (database %s), in a temporary folder" % (db.port, db.database))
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

        resp = web.request("/profile?ms=400")
        show("GET /profile?ms=400 (profiled: the sampling profiler is on for this location)", resp)
        responses.append(resp)

        for resp in responses:
            web.wait_for_event(args.dump, resp.header("X-Trace"))
        show_profile(web, args, resp.header("X-Trace"))
        print("\n== the traces, as corvatide-dump prints them")
        for pid, path in sorted(web.event_files().items()):
            role = "master" if pid == web.master_pid() else "worker"
            print("\n-- %s (php-fpm %s %d)" % (os.path.basename(path), role, pid))
            out = subprocess.run([args.dump, path], check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                event = json.loads(line)
                print("   " + line if "__Init" in event else "   [%s] %s" % (event.get("Label"), line))
    print("\n== stopped nginx, php-fpm and MariaDB; removed their temporary folders")


if __name__ == "__main__":
    main()
