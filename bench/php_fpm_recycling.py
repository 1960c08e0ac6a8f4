#!/usr/bin/python3
"""Throughput of a hello-world PHP script under nginx + php-fpm that recycles
its workers (pm.max_requests = 50, two workers), measured with wrk, with the
extension absent and loaded with the collector ("ssl") reporter pointed at:

  healthy  the local collector (tools/collector), sampling every request
  closed   a loopback port nobody listens on
  stalled  a loopback listener that accepts connections and never answers

Prints requests per second, each run's ratio to the run without the
extension (goals: >= 0.95 healthy and closed, >= 0.80 stalled), and the
fraction of responses whose X-Trace says they were traced (goal with the
healthy collector: every request, each new worker from its first one).

The stacks run at once on loopback ports and wrk visits them in turns, so
that drifts of the machine hit all of them alike; the median of the rounds'
ratios is printed. A benchmark, not a test: it never fails on the figures.

With --instructions it counts instead, under callgrind, what one recycled
worker executes (every thread) from the start of its own reporter, at its
first request, to its exit, serving --max-requests requests one after
another: steady where the requests per second move with the machine's load.
(callgrind's counts go through fork(): zeroing them where the worker starts
its reporter leaves out the master's share. Without the extension there is
no such point, so absent is not shown.)

Usage: bench/php_fpm_recycling.py --extension build/dev/ext/corvatide.so
           --collector build/dev/tools/collector/corvatide-collector
           [--seconds 4] [--rounds 3] [--connections 8] [--max-requests 50]
           [--no-stalled] [--instructions [--workers-counted 3]]
Run it inside a private network namespace (unshare -n).
"""

import argparse
import glob
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import stack  # noqa: E402
import collector_process  # noqa: E402

# Counts the responses whose X-Trace ends in 01 (sampled), for done() to print.
WRK_SCRIPT = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) traced = 0; answered = 0 end
function response(status, headers, body)
  answered = answered + 1
  local xtrace = headers["X-Trace"] or headers["x-trace"]
  if xtrace and string.sub(xtrace, -2) == "01" then traced = traced + 1 end
end
function done(summary, latency, requests)
  local t, a = 0, 0
  for _, thread in ipairs(threads) do t = t + thread:get("traced"); a = a + thread:get("answered") end
  io.write(string.format("traced %d of %d\\n", t, a))
end
"""


class StalledListener:
    """Accepts TCP connections on a loopback port and never answers: what a
    collector behind a hung proxy looks like."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def wrk(port, seconds, connections, script):
    command = [shutil.which("wrk") or "/usr/bin/wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
               "--timeout", "30s", "-s", script, "http://127.0.0.1:%d/hello" % port]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    counted = re.search(r"traced (\d+) of (\d+)", out)
    traced, answered = (int(counted.group(1)), int(counted.group(2))) if counted else (0, 0)
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, traced, answered, int(failed.group(1)) if failed else 0


def worker_instructions(make_stack, max_requests, workers):
    """Median instructions of a worker from its reporter's start to its exit:
    `workers` of them each serve `max_requests` requests and are recycled."""
    web = make_stack()
    out = os.path.join(web.run_dir, "callgrind.%p")
    web.fpm_wrapper = [stack.find_program("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out,
                       "--zero-before=vorn_reporter_init_ssl"]
    try:
        web.start()
        for _ in range(max_requests * workers):
            resp = web.request("/hello", timeout=300)
            if resp.status != 200:
                raise RuntimeError("/hello answered %d" % resp.status)
        master = web.master_pid()
        web.stop()
        totals = []
        for path in glob.glob(os.path.join(web.run_dir, "callgrind.*")):
            if int(path.rsplit(".", 1)[1]) == master:
                continue
            # "totals": what was counted after the zeroing ("summary" holds
            # the whole process, the master's share too).
            with open(path) as f:
                found = re.search(r"^totals:\s+(\d+)", f.read(), re.M)
            totals.append(int(found.group(1)) if found else 0)
        # Recycled workers, the last one (started, never used) and the other
        # pool's worker (idle all along): the median is a recycled one.
        return statistics.median(totals)
    finally:
        web.stop()
        web.cleanup()


def count_instructions(args, collector, ports):
    pool = "pm.max_requests = %d" % args.max_requests
    results = {}
    makers = {}
    for name, port in ports.items():
        makers[name] = (lambda port: lambda: stack.Stack(extension=args.extension, reporter="ssl",
                                                         env=collector.agent_env(port), workers=1, pool_ini=pool,
                                                         ini=stack.NO_SETTINGS_FILE))(port)
    for name, make in makers.items():
        results[name] = worker_instructions(make, args.max_requests, args.workers_counted)
        print("%-8s %12.0f instructions per recycled worker, its reporter's start to its exit (%d requests)"
              % (name, results[name], args.max_requests), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--collector", required=True, help="the corvatide-collector binary")
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--max-requests", type=int, default=50)
    parser.add_argument("--no-stalled", action="store_true")
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--workers-counted", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="corvatide-recycling-")
    script = os.path.join(work, "count.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    # Buckets far above any rate reached here: every request may be traced.
    collector = collector_process.Collector(args.collector, 1000000, bucket=10000000)
    stalled = None if args.no_stalled else StalledListener()
    pool = "pm.max_requests = %d" % args.max_requests
    ports = {"healthy": collector.port, "closed": closed_port()}
    if stalled:
        ports["stalled"] = stalled.port
    if args.instructions:
        try:
            count_instructions(args, collector, ports)
        finally:
            collector.stop()
            collector.cleanup()
            if stalled:
                stalled.close()
            shutil.rmtree(work, ignore_errors=True)
        return
    variants = {"absent": stack.Stack(extension=None, reporter=None, workers=2, pool_ini=pool)}
    for name, port in ports.items():
        variants[name] = stack.Stack(extension=args.extension, reporter="ssl", env=collector.agent_env(port),
                                     workers=2, pool_ini=pool, ini=stack.NO_SETTINGS_FILE)
    rates = {name: [] for name in variants}
    ratios = {name: [] for name in variants}
    traced = {name: [0, 0] for name in variants}
    try:
        for web in variants.values():
            web.start()
        for web in variants.values():  # warm-up: opcache filled, first reporters started
            wrk(web.http_port, 1, args.connections, script)
        for round_no in range(args.rounds):
            for name, web in variants.items():
                rate, sampled, answered, failed = wrk(web.http_port, args.seconds, args.connections, script)
                rates[name].append(rate)
                ratios[name].append(rate / rates["absent"][-1])
                traced[name][0] += sampled
                traced[name][1] += answered
                print("round %d  %-8s %8.1f requests/s  ratio %.3f  traced %d of %d%s"
                      % (round_no + 1, name, rate, ratios[name][-1], sampled, answered,
                         ", %d failed" % failed if failed else ""), flush=True)
    finally:
        for web in variants.values():
            web.stop()
            web.cleanup()
        collector.stop()
        collector.cleanup()
        if stalled:
            stalled.close()
        shutil.rmtree(work, ignore_errors=True)

    print("\npm.max_requests = %d, 2 workers, wrk -c%d, %d rounds of %d s"
          % (args.max_requests, args.connections, args.rounds, args.seconds))
    goals = {"healthy": 0.95, "closed": 0.95, "stalled": 0.80}
    print("absent: median %.1f requests/s" % statistics.median(rates["absent"]))
    for name in ports:
        sampled, answered = traced[name]
        print("%-8s median %8.1f requests/s  ratio to absent %.3f (goal >= %.2f)  traced %.3f (%d of %d)"
              % (name, statistics.median(rates[name]), statistics.median(ratios[name]), goals[name],
                 sampled / answered if answered else 0.0, sampled, answered))


if __name__ == "__main__":
    main()
