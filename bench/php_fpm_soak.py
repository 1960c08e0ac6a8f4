#!/usr/bin/python3
"""Soak: php-fpm with two workers and the extension (UDP reporter to a
loopback sink), hammered by wrk with a mix of trace headers: none, sampled
and unsampled callers, malformed, oversized and binary X-Traces,
trigger-trace options signed, badly signed and unsigned, and long option
lists.

The requests go to a location without PHP_VALUE: php-fpm itself keeps a
copy of every PHP_VALUE it applies, which would hide the extension's own
memory behaviour. Fails (exit status 1) when a response lacks its one
"X-Trace" header or is not 200, when a worker died (php-fpm's log says
"exited on signal", or the workers at the end are not those after warm-up)
or when a worker's resident memory grew after warm-up by more than
--max-growth KiB. ctest runs it as a test.

With --database it starts a private MariaDB (tests/support/servers.py) and
three requests in four go to /shop/orders, a page of mysqli and PDO queries,
traced or not as the headers make them; it also fails when no php_mysqli or
no php_pdo event arrived.

With --cache it starts a private Redis and memcached instead and three
requests in four go to /shop/basket, a page of about fifty phpredis and
php-memcached calls; Redis is restarted half way through the measured run.
It also fails when no phpredis or no memcached event arrived, or when a
request took longer than phpredis' own time-outs allow (--max-latency).

Usage: bench/php_fpm_soak.py --extension build/dev/ext/corvatide.so [--seconds 60] [--warm-up 10]
                             [--database | --cache]
"""

import argparse
import contextlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import servers  # noqa: E402
import stack  # noqa: E402

# Distinct header sets wrk picks from at random.
HEADER_SETS = 400

WRK_SCRIPT = """
local sets = {%s}
local paths = {%s}
missing, bad = 0, 0
math.randomseed(%d)
function setup(thread)
  table.insert(threads, thread)
end
threads = {}
function request()
  return wrk.format("GET", paths[math.random(#paths)], sets[math.random(#sets)])
end
function response(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
  local xtrace = 0
  for name, _ in pairs(headers) do
    if string.lower(name) == "x-trace" then xtrace = xtrace + 1 end
  end
  if xtrace ~= 1 then missing = missing + 1 end
end
function done(summary, latency, requests)
  local m, b = 0, 0
  for _, thread in ipairs(threads) do
    m = m + thread:get("missing")
    b = b + thread:get("bad")
  end
  io.write(string.format("soak-counts missing=%%d bad=%%d\\n", m, b))
end
"""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def mixed_headers(rng):
    caller = "2B" + os.urandom(28).hex().upper()
    now = int(time.time())
    fresh = "trigger-trace;ts=%d;custom-n=%d" % (now, rng.randrange(1000))
    choices = [
        {},
        {"X-Trace": caller + "01"},
        {"X-Trace": caller + "00"},
        {"X-Trace": caller.lower() + "01"},
        {"X-Trace": "2B" * rng.randrange(1, 3000)},
        {"X-Trace": bytes(rng.randrange(0x21, 0x7f) if rng.random() < 0.5 else rng.randrange(0x80, 0x100)
                          for _ in range(rng.randrange(1, 200)))},
        {"X-Trace-Options": "trigger-trace"},
        {"X-Trace-Options": fresh, "X-Trace-Options-Signature": stack.sign_options(fresh)},
        {"X-Trace-Options": fresh, "X-Trace-Options-Signature": stack.sign_options(fresh, "wrong")},
        {"X-Trace-Options": ";".join("k%d=%d;;custom-%d" % (i, i, i % 50) for i in range(rng.randrange(1, 2000)))},
    ]
    return rng.choice(choices)


def lua_string(value):
    data = value if isinstance(value, bytes) else value.encode()
    return '"' + "".join("\\%03d" % b if b < 0x20 or b >= 0x7f or b in (0x22, 0x5c) else chr(b) for b in data) + '"'


def lua_header_sets(rng):
    sets = []
    for _ in range(HEADER_SETS):
        headers = mixed_headers(rng)
        sets.append("{" + ",".join("[%s]=%s" % (lua_string(k), lua_string(v)) for k, v in headers.items()) + "}")
    return ",\n".join(sets)


def wrk(port, seconds, script, halfway=None):
    """Runs wrk; calls halfway() (from this thread) half way through.
    Returns the requests, the responses missing their X-Trace, those not 200,
    wrk's socket errors and its slowest request in seconds."""
    run = subprocess.Popen([shutil.which("wrk") or "/usr/bin/wrk", "-t2", "-c8", "-d%ds" % seconds, "-s", script,
                            "http://127.0.0.1:%d/" % port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, errors="replace")
    if halfway:
        time.sleep(seconds / 2)
        halfway()
    out, err = run.communicate()
    if run.returncode != 0 or "soak-counts" not in out:
        raise RuntimeError("wrk failed:\n" + out + err[:2000])
    counts = re.search(r"soak-counts missing=(\d+) bad=(\d+)", out)
    requests = re.search(r"(\d+) requests in", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    latency = re.search(r"Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\b", out)
    slowest = float(latency.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[latency.group(2)] if latency else 0.0
    return (int(requests.group(1)), int(counts.group(1)), int(counts.group(2)),
            socket_errors and socket_errors.group(1), slowest)


def workers(master):
    out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout
    return sorted(int(pid) for pid in out.split())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--warm-up", type=int, default=10)
    parser.add_argument("--max-growth", type=int, default=512, help="KiB of resident memory a worker may gain")
    parser.add_argument("--database", action="store_true", help="mostly mysqli and PDO requests to a private MariaDB")
    parser.add_argument("--cache", action="store_true",
                        help="mostly phpredis and memcached requests to a private Redis (restarted) and memcached")
    parser.add_argument("--max-latency", type=float, default=5.0,
                        help="seconds a --cache request may take: phpredis' time-outs (1 s each) and some slack")
    args = parser.parse_args()

    rng = random.Random(20261213)
    failures = []
    layers = (b"php_mysqli", b"php_pdo") if args.database else (b"phpredis", b"memcached") if args.cache else ()
    sink = stack.UdpSink(poll_interval=0.01, watch=layers)
    paths = ["/soak"]
    with contextlib.ExitStack() as running:
        web_options = {}
        if args.database:
            db = running.enter_context(servers.MariaDB())
            paths += ["/shop/orders?customer=%d" % n for n in (1, 7, 42)]
            web_options = {"ini": stack.MYSQL_EXTENSIONS, "pool_ini": stack.pool_environment(db.env())}
        redis = None
        if args.cache:
            redis = running.enter_context(servers.Redis())
            cache = running.enter_context(servers.Memcached())
            paths += ["/shop/basket?customer=%d" % n for n in (1, 7, 42)]
            web_options = {"ini": stack.CACHE_EXTENSIONS,
                           "pool_ini": stack.pool_environment(dict(redis.env(), **cache.env()))}
        web = running.enter_context(stack.Stack(extension=args.extension, reporter="udp", udp_port=sink.port,
                                                workers=2, **web_options))
        script = running.enter_context(tempfile.NamedTemporaryFile("w", suffix=".lua"))
        script.write(WRK_SCRIPT % (lua_header_sets(rng), ",".join(lua_string(p) for p in paths),
                                   rng.randrange(1 << 30)))
        script.flush()
        wrk(web.http_port, args.warm_up, script.name)
        before = workers(web.master_pid())
        rss_start = {pid: rss_kib(pid) for pid in before}
        started = time.monotonic()
        restarted = []

        def restart_redis():
            begun = time.monotonic()
            redis.restart()
            restarted.append(time.monotonic() - begun)

        requests, missing, bad, socket_errors, slowest = wrk(web.http_port, args.seconds, script.name,
                                                             restart_redis if redis else None)
        elapsed = time.monotonic() - started
        after = workers(web.master_pid())
        rss_end = {pid: rss_kib(pid) for pid in after}
        fpm_log = web.log("php-fpm.log")
    sink.close()

    print("requests: %d in %.0f s (%.0f/s), %d events received" % (requests, elapsed, requests / elapsed, sink.count))
    for layer in layers:
        seen = sink.matches[layer]
        print("events of %s: %d" % (layer.decode(), seen))
        if not seen:
            failures.append("no %s event" % layer.decode())
    print("responses without exactly one X-Trace: %d; non-200 responses: %d; socket errors: %s"
          % (missing, bad, socket_errors or "none"))
    if restarted:
        print("Redis restarted half way through, in %.2f s" % restarted[0])
    print("slowest request: %.3f s" % slowest)
    if args.cache and slowest > args.max_latency:
        failures.append("a request took %.3f s (limit %.1f s)" % (slowest, args.max_latency))
    print("workers after warm-up: %s; at the end: %s" % (before, after))
    for pid in before:
        growth = rss_end.get(pid, 0) - rss_start[pid]
        print("worker %d resident memory: %d KiB after warm-up, %s KiB at the end (%+d KiB)"
              % (pid, rss_start[pid], rss_end.get(pid, "gone"), growth))
        if pid in rss_end and growth > args.max_growth:
            failures.append("worker %d grew by %d KiB" % (pid, growth))
    died = [line for line in fpm_log.splitlines() if "exited on signal" in line]
    print("php-fpm log lines about workers killed by a signal: %d" % len(died))
    for line in died[:5]:
        print("  " + line)
    if missing or bad:
        failures.append("%d responses without one X-Trace, %d not 200" % (missing, bad))
    if died or before != after:
        failures.append("a worker died")
    if socket_errors:
        failures.append("socket errors: " + socket_errors)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
