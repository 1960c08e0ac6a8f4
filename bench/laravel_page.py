#!/usr/bin/python3
"""What the main page of the test Laravel application (tests/laravel_app,
Debian's Laravel 8: Eloquent and query-builder queries on SQLite, file and
array cache stores, an event with two listeners, a Blade view, two
middleware) costs per request under php-fpm with opcache and its tracing
JIT: PHP alone, with the extension loaded but the request untraced (null
reporter), traced with the UDP reporter to a loopback port (a datagram, so a
system call, per event) and, given --collector, traced with the default
collector reporter to the local collector (events queued and sent in
batches by the reporter's thread), every request sampled.

Figures per request, after a first series that start-up and the
framework's first compilations fall in:
  - instructions of the php-fpm worker, by callgrind (all its threads: the
    traced request's sender thread counts), with the JIT compiling on first
    calls so that its compilations end before the series;
  - CPU time of the worker without valgrind, after 200 requests of warm-up
    (the JIT's default thresholds), the variants served side by side in
    alternating rounds (it still moves with the machine's load).
Goals: traced <= 1.05x absent, untraced <= 1.02x absent.
A benchmark, not a test. Run it inside a private network namespace.

Usage: bench/laravel_page.py --extension build/.../corvatide.so
           [--collector build/.../corvatide-collector] [--requests 30] [--cpu-requests 600]
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, HERE)
import collector_process  # noqa: E402
import laravel_app  # noqa: E402
import stack  # noqa: E402
from php_fpm_compare import app_worker, check, cpu_seconds  # noqa: E402
from php_fpm_instructions import hook_instructions  # noqa: E402

FIRST_SERIES = 10
# The CPU series start once the tracing JIT has compiled what it compiles:
# functions called once per request become hot after 127 requests.
WARM_UP = 200
# Under callgrind, the JIT compiles on the first calls instead (the same for
# every variant): otherwise its compilations, which go on for a hundred
# requests and differ from run to run by more than the extension's cost,
# would land in the series. Compiling all of it under valgrind makes the
# first requests slow: no time limit.
STEADY_JIT = """
max_execution_time = 0
opcache.jit_hot_loop = 1
opcache.jit_hot_func = 1
opcache.jit_hot_return = 1
opcache.jit_hot_side_exit = 1
"""
VARIANTS = ("absent", "untraced", "traced")
SSL = "traced-ssl"
PAGE = "/"


def make_stack(variant, run_dir, extension, udp_port, collector=None, jit_ini=""):
    # A stop that waits for the worker: under valgrind its exit (and
    # callgrind's profile) takes longer than php-fpm's default second.
    common = dict(workers=1, global_ini="process_control_timeout = 60s")
    if variant == "absent":
        return laravel_app.laravel_stack(run_dir, None, reporter=None, ini=jit_ini, **common)
    ini = stack.NO_SETTINGS_FILE + jit_ini
    if variant == "untraced":
        return laravel_app.laravel_stack(run_dir, extension, reporter="null", ini=ini, **common)
    if variant == SSL:
        return laravel_app.laravel_stack(run_dir, extension, reporter="ssl", env=collector.agent_env(), ini=ini,
                                         **common)
    return laravel_app.laravel_stack(run_dir, extension, reporter="udp", udp_port=udp_port,
                                     env=stack.WIDE_OPEN_BUCKETS, ini=ini, **common)


def instructions(variant, run_dir, extension, udp_port, requests, collector):
    """Instructions of the worker per request (all its threads), the mean over
    `requests` requests after FIRST_SERIES, and those inside the extension's
    request hooks. Callgrind writes a profile as each request starts: each
    holds one request and what the reporter's threads did meanwhile, so
    start-up and the first compilations stay out without a second stack
    (stacks differ by more than the extension's cost)."""
    web = make_stack(variant, run_dir, extension, udp_port, collector, STEADY_JIT)
    out = os.path.join(web.run_dir, "callgrind.%p")
    # The JIT writes code that it then runs: valgrind must watch for that.
    web.fpm_wrapper = [stack.find_program("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out,
                       "--smc-check=all-non-file", "--dump-before=php_request_startup"]
    try:
        web.start()
        for _ in range(FIRST_SERIES + requests + 1):
            check(web.request(PAGE, timeout=300))
        web.stop()
        profiles = {}
        for path in glob.glob(os.path.join(web.run_dir, "callgrind.*.*")):
            found = re.search(r"callgrind\.(\d+)\.(\d+)$", path)
            if found:
                profiles.setdefault(found.group(1), {})[int(found.group(2))] = path
        worker = max(profiles.values(), key=len)
        # Profile k + 1 holds request k.
        measured = [worker[k + 1] for k in range(FIRST_SERIES + 1, FIRST_SERIES + requests + 1)]
        totals = []
        for path in measured:
            with open(path) as f:
                totals.append(int(re.search(r"^(?:summary|totals):\s+(\d+)", f.read(), re.M).group(1)))
        return statistics.mean(totals), hook_instructions(measured[-1])
    finally:
        web.stop()
        web.cleanup()


def warm_up(variant, web):
    for _ in range(WARM_UP):
        check(web.request(PAGE, timeout=60))
    if variant == SSL:
        # The collector reporter samples once the collector's settings came.
        collector_process.poll("a sampled request", lambda: check(web.request(PAGE, timeout=60))
                               .header("X-Trace").endswith("01"), timeout=60, interval=0.2)


def cpu_per_request(variants, run_dir, extension, udp_port, requests, collector, rounds=10):
    """CPU seconds per request of each variant's worker (all its threads),
    the variants served side by side and measured in alternating rounds, so
    that the machine's other load falls on all of them alike."""
    stacks = {variant: make_stack(variant, run_dir, extension, udp_port, collector) for variant in variants}
    try:
        workers = {}
        for variant, web in stacks.items():
            web.start()
            warm_up(variant, web)
            workers[variant] = app_worker(web)
        spent = dict.fromkeys(variants, 0.0)
        for _ in range(rounds):
            for variant, web in stacks.items():
                before = cpu_seconds(workers[variant])
                for _ in range(max(1, requests // rounds)):
                    check(web.request(PAGE, timeout=60))
                spent[variant] += cpu_seconds(workers[variant]) - before
        return {variant: spent[variant] / (rounds * max(1, requests // rounds)) for variant in variants}
    finally:
        for web in stacks.values():
            web.stop()
            web.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--collector", help="the corvatide-collector binary: adds the collector reporter")
    parser.add_argument("--requests", type=int, default=30, help="requests measured under callgrind")
    parser.add_argument("--cpu-requests", type=int, default=600)
    parser.add_argument("--no-instructions", action="store_true", help="CPU time only (no callgrind)")
    args = parser.parse_args()
    extension = os.path.abspath(args.extension)

    run_dir = tempfile.mkdtemp(prefix="corvatide-bench-laravel-")
    sink = stack.UdpSink(poll_interval=0.05)
    variants = VARIANTS + ((SSL,) if args.collector else ())
    collector = None
    if args.collector:
        collector = collector_process.Collector(os.path.abspath(args.collector), 1000000, flush_interval=60,
                                                bucket=1000000)
    results = {}
    try:
        laravel_app.prepare(run_dir)
        for variant in () if args.no_instructions else variants:
            results[variant], hooks = instructions(variant, run_dir, extension, sink.port, args.requests, collector)
            print("%-10s %11.0f instructions per request (%.0f in the extension's request hooks)"
                  % (variant, results[variant], hooks), flush=True)
        cpu = cpu_per_request(variants, run_dir, extension, sink.port, args.cpu_requests, collector)
        for variant in variants:
            print("%-10s CPU %7.1f us per request" % (variant, cpu[variant] * 1e6), flush=True)
    finally:
        sink.close()
        if collector:
            collector.stop()
            collector.cleanup()
        shutil.rmtree(run_dir, ignore_errors=True)
    print("\nLaravel main page, per request, over absent (php-fpm worker, opcache + JIT):")
    for variant, goal in (("untraced", 1.02), ("traced", 1.05), (SSL, 1.05))[:len(variants) - 1]:
        instr = "instructions %.3f  " % (results[variant] / results["absent"]) if results else ""
        print("  %-10s %sCPU %.3f  (goal <= %.2f)" % (variant, instr, cpu[variant] / cpu["absent"], goal))
    print("UDP datagrams received: %d" % sink.count)


if __name__ == "__main__":
    main()
