#!/usr/bin/python3
"""Instructions per request of the php-fpm worker serving the hello-world
page, counted by callgrind, with the extension absent, loaded but untraced
(null reporter) and tracing every request (UDP reporter to a loopback port).

Where the wall-clock benchmark (php_fpm_bench.py) shares two cores with
nginx, wrk and whatever else runs, these counts do not move with the
machine's load. Each variant serves a short and a long series of requests in
one worker; the difference divided by the extra requests is the cost of one
request, start-up left out.

The worker's figure still moves by a few thousand instructions per request
from one stack to the next (they differ in ports and folders), so each is the
median of --repeats stacks. Steadier: the instructions inside the extension's
request hooks, also shown added to the absent figure. A benchmark, not a test.

Usage: bench/php_fpm_instructions.py --extension build/dev/ext/corvatide.so [--requests 400] [--repeats 3]
"""

import argparse
import glob
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import stack  # noqa: E402

SHORT_SERIES = 50


# The extension's request hooks.
HOOKS = ("zm_activate_corvatide(", "zm_deactivate_corvatide(")


def hook_instructions(path):
    """Instructions inside the extension's request hooks (inclusive counts
    from callgrind_annotate)."""
    text = subprocess.run([stack.find_program("callgrind_annotate"), "--inclusive=yes", "--threshold=100", path],
                          check=True, capture_output=True, text=True).stdout
    best = {}
    for line in text.splitlines():
        found = re.match(r"\s*([\d,]+)\s.*?:(\S+\()", line)
        if found:
            name = found.group(2)
            best[name] = max(best.get(name, 0), int(found.group(1).replace(",", "")))
    return sum(best.get(n, 0) for n in HOOKS)


def worker_instructions(make_stack, requests, path="/hello", valgrind_args=()):
    """Instructions of the one worker process over `requests` requests of
    `path`, and those inside the extension's request hooks."""
    web = make_stack()
    out = os.path.join(web.run_dir, "callgrind.%p")
    web.fpm_wrapper = [stack.find_program("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out]
    web.fpm_wrapper += list(valgrind_args)
    try:
        web.start()
        for _ in range(requests):
            resp = web.request(path, timeout=300)
            if resp.status != 200:
                raise RuntimeError("%s answered %d" % (path, resp.status))
        master = web.master_pid()
        web.stop()
        totals = {}
        for path in glob.glob(os.path.join(web.run_dir, "callgrind.*")):
            with open(path) as f:
                text = f.read()
            found = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
            totals[path] = int(found.group(1)) if found else 0
        # The busy worker: the other pool's worker idles.
        workers = [p for p in totals if int(p.rsplit(".", 1)[1]) != master]
        if not workers:
            raise RuntimeError("no worker profile among %s" % sorted(totals))
        busy = max(workers, key=totals.get)
        return totals[busy], hook_instructions(busy)
    finally:
        web.stop()
        web.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    sink = stack.UdpSink()
    per_request = {}
    in_hooks = {}
    try:
        for name in stack.HELLO_VARIANTS:
            make = lambda: stack.hello_stack(name, args.extension, sink.port, workers=1)  # noqa: E731
            runs = []
            hooks = []
            for _ in range(args.repeats):
                short, short_hooks = worker_instructions(make, SHORT_SERIES)
                long, long_hooks = worker_instructions(make, SHORT_SERIES + args.requests)
                runs.append((long - short) / args.requests)
                hooks.append((long_hooks - short_hooks) / args.requests)
            per_request[name] = statistics.median(runs)
            in_hooks[name] = statistics.median(hooks)
            print("%-9s %8.0f instructions per request (runs: %s), %.0f in the extension's request hooks"
                  % (name, per_request[name], ", ".join("%.0f" % r for r in runs), in_hooks[name]), flush=True)
    finally:
        sink.close()
    absent = per_request["absent"]
    for name in ("untraced", "traced"):
        print("\nworker instructions %s/absent: %.3f (medians)" % (name, per_request[name] / absent))
        print("  absent plus the extension's hooks: %.3f" % ((absent + in_hooks[name]) / absent), end="")
    print("\n(the php-fpm worker only: nginx's share is the same in all three)")

if __name__ == "__main__":
    main()
