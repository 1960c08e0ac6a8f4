#!/usr/bin/python3
"""What the main page of the test Laravel application (tests/laravel_app,
Debian's Laravel 8: Eloquent and query-builder queries on SQLite, file and
array cache stores, an event with two listeners, a Blade view, two
middleware) costs per request under php-fpm with opcache and its tracing
JIT: PHP alone, with the extension loaded but the request untraced (null
reporter), and traced (UDP reporter to a loopback port, every request
sampled).

Figures per request, each (long series - short series) / extra requests so
that start-up and the framework's first compilations cancel:
  - instructions of the php-fpm worker, by callgrind (all its threads: the
    traced request's sender thread counts);
  - CPU time of the worker without valgrind, the three variants served side
    by side in alternating rounds (it still moves with the machine's load).
Goals: traced <= 1.05x absent, untraced <= 1.02x absent.
A benchmark, not a test. Run it inside a private network namespace.

Usage: bench/laravel_page.py --extension build/.../corvatide.so [--requests 30] [--cpu-requests 600]
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, HERE)
import laravel_app  # noqa: E402
import stack  # noqa: E402
from php_fpm_compare import app_worker, check, cpu_seconds  # noqa: E402
from php_fpm_instructions import worker_instructions  # noqa: E402

SHORT_SERIES = 5
WARM_UP = 5
VARIANTS = ("absent", "untraced", "traced")
PAGE = "/"


def make_stack(variant, run_dir, extension, udp_port):
    # A stop that waits for the worker: under valgrind its exit (and
    # callgrind's profile) takes longer than php-fpm's default second.
    common = dict(workers=1, global_ini="process_control_timeout = 60s")
    if variant == "absent":
        return laravel_app.laravel_stack(run_dir, None, reporter=None, **common)
    if variant == "untraced":
        return laravel_app.laravel_stack(run_dir, extension, reporter="null", ini=stack.NO_SETTINGS_FILE, **common)
    return laravel_app.laravel_stack(run_dir, extension, reporter="udp", udp_port=udp_port,
                                     env=stack.WIDE_OPEN_BUCKETS, ini=stack.NO_SETTINGS_FILE, **common)


def instructions(variant, run_dir, extension, udp_port, requests):
    """Instructions of the worker over `requests` requests, and those inside
    the extension's request hooks."""
    # The JIT writes code that it then runs: valgrind must watch for that.
    return worker_instructions(lambda: make_stack(variant, run_dir, extension, udp_port), requests, PAGE,
                               ["--smc-check=all-non-file"])


def cpu_per_request(run_dir, extension, udp_port, requests, rounds=10):
    """CPU seconds per request of each variant's worker, the three served
    side by side and measured in alternating rounds, so that the machine's
    other load falls on all three alike."""
    stacks = {variant: make_stack(variant, run_dir, extension, udp_port) for variant in VARIANTS}
    try:
        workers = {}
        for variant, web in stacks.items():
            web.start()
            for _ in range(WARM_UP):
                check(web.request(PAGE, timeout=60))
            workers[variant] = app_worker(web)
        spent = dict.fromkeys(VARIANTS, 0.0)
        for _ in range(rounds):
            for variant, web in stacks.items():
                before = cpu_seconds(workers[variant])
                for _ in range(max(1, requests // rounds)):
                    check(web.request(PAGE, timeout=60))
                spent[variant] += cpu_seconds(workers[variant]) - before
        return {variant: spent[variant] / (rounds * max(1, requests // rounds)) for variant in VARIANTS}
    finally:
        for web in stacks.values():
            web.stop()
            web.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--requests", type=int, default=30, help="extra requests of the long callgrind series")
    parser.add_argument("--cpu-requests", type=int, default=600)
    parser.add_argument("--no-instructions", action="store_true", help="CPU time only (no callgrind)")
    args = parser.parse_args()
    extension = os.path.abspath(args.extension)

    run_dir = tempfile.mkdtemp(prefix="corvatide-bench-laravel-")
    sink = stack.UdpSink(poll_interval=0.05)
    results = {}
    try:
        laravel_app.prepare(run_dir)
        for variant in () if args.no_instructions else VARIANTS:
            short, short_hooks = instructions(variant, run_dir, extension, sink.port, SHORT_SERIES)
            long, long_hooks = instructions(variant, run_dir, extension, sink.port, SHORT_SERIES + args.requests)
            results[variant] = (long - short) / args.requests
            print("%-9s %11.0f instructions per request (%.0f in the extension's request hooks)"
                  % (variant, results[variant], (long_hooks - short_hooks) / args.requests), flush=True)
        cpu = cpu_per_request(run_dir, extension, sink.port, args.cpu_requests)
        for variant in VARIANTS:
            print("%-9s CPU %7.1f us per request" % (variant, cpu[variant] * 1e6), flush=True)
    finally:
        sink.close()
        shutil.rmtree(run_dir, ignore_errors=True)
    print("\nLaravel main page, per request, over absent (php-fpm worker, opcache + JIT):")
    for variant, goal in (("untraced", 1.02), ("traced", 1.05)):
        instr = "instructions %.3f  " % (results[variant] / results["absent"]) if results else ""
        print("  %-9s %sCPU %.3f  (goal <= %.2f)" % (variant, instr, cpu[variant] / cpu["absent"], goal))
    print("UDP datagrams received: %d" % sink.count)


if __name__ == "__main__":
    main()
