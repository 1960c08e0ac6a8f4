#!/usr/bin/python3
"""Throughput of a hello-world PHP page under nginx + php-fpm (two workers),
measured with wrk, with the extension absent and loaded:

  untraced  the extension with the null reporter (nothing is sampled)
  traced    the extension with the UDP reporter sending to a loopback port,
            token buckets wide open so that every request is traced

Prints requests per second and the ratios to the run without the extension
(goals: untraced >= 0.99, traced >= 0.95). A benchmark, not a test: it never
fails on the figures. All three stacks run at once on loopback ports and wrk
visits them in turns, so that drifts of the machine hit all of them alike.

Usage: bench/php_fpm_bench.py --extension build/dev/ext/corvatide.so
           [--seconds 5] [--rounds 3] [--connections 8]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import stack  # noqa: E402


def wrk(port, seconds, connections):
    out = subprocess.run(
        [shutil.which("wrk") or "/usr/bin/wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
         "http://127.0.0.1:%d/hello" % port],
        check=True, capture_output=True, text=True).stdout
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        raise RuntimeError("wrk saw failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()

    sink = stack.UdpSink()
    variants = {name: stack.hello_stack(name, args.extension, sink.port) for name in stack.HELLO_VARIANTS}
    rates = {name: [] for name in variants}
    try:
        for web in variants.values():
            web.start()
        for web in variants.values():  # warm-up: workers forked, reporters created
            wrk(web.http_port, 1, args.connections)
        for round_no in range(args.rounds):
            for name, web in variants.items():
                before = sink.count
                rate = wrk(web.http_port, args.seconds, args.connections)
                rates[name].append(rate)
                extra = ", %d events received" % (sink.count - before) if name == "traced" else ""
                print("round %d  %-9s %9.1f requests/s%s" % (round_no + 1, name, rate, extra), flush=True)
        for name, web in variants.items():
            check = web.request("/hello")
            traced = check.header("X-Trace")
            print("%-9s X-Trace of a check request: %s" % (name, traced))
    finally:
        for web in variants.values():
            web.stop()
            web.cleanup()
        sink.close()

    median = {name: statistics.median(values) for name, values in rates.items()}
    print("\nmedian requests/s: absent %.1f, untraced %.1f, traced %.1f"
          % (median["absent"], median["untraced"], median["traced"]))
    print("ratio untraced/absent: %.3f (goal >= 0.99)" % (median["untraced"] / median["absent"]))
    print("ratio traced/absent:   %.3f (goal >= 0.95)" % (median["traced"] / median["absent"]))


if __name__ == "__main__":
    main()
