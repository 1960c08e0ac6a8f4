#!/usr/bin/python3
"""Instructions per request of the php-fpm worker serving the hello-world
page, counted by callgrind, with the extension absent, loaded but untraced
(null reporter) and tracing every request (UDP reporter to a loopback port).

Where the wall-clock benchmark (php_fpm_bench.py) shares two cores with
nginx, wrk and whatever else runs, these counts do not move with the
machine's load. Each variant serves a short and a long series of requests in
one worker; the difference divided by the extra requests is the cost of one
request, start-up left out. A benchmark, not a test.

Usage: bench/php_fpm_instructions.py --extension build/dev/ext/corvatide.so [--requests 400]
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import stack  # noqa: E402

SHORT_SERIES = 50


def worker_instructions(make_stack, requests):
    """Instructions of the one worker process over `requests` hello requests."""
    web = make_stack()
    out = os.path.join(web.run_dir, "callgrind.%p")
    web.fpm_wrapper = [stack.find_program("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out]
    try:
        web.start()
        for _ in range(requests):
            resp = web.request("/hello", timeout=120)
            if resp.status != 200:
                raise RuntimeError("hello answered %d" % resp.status)
        master = web.master_pid()
        web.stop()
        totals = {}
        for path in glob.glob(os.path.join(web.run_dir, "callgrind.*")):
            with open(path) as f:
                text = f.read()
            found = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
            totals[int(path.rsplit(".", 1)[1])] = int(found.group(1)) if found else 0
        # The busy worker: the other pool's worker idles.
        workers = [count for p, count in totals.items() if p != master]
        if not workers:
            raise RuntimeError("no worker profile among %s" % sorted(totals))
        return max(workers)
    finally:
        web.stop()
        web.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--requests", type=int, default=400)
    args = parser.parse_args()

    sink = stack.UdpSink()
    per_request = {}
    try:
        for name in stack.HELLO_VARIANTS:
            make = lambda: stack.hello_stack(name, args.extension, sink.port, workers=1)  # noqa: E731
            short = worker_instructions(make, SHORT_SERIES)
            long = worker_instructions(make, SHORT_SERIES + args.requests)
            per_request[name] = (long - short) / args.requests
            print("%-9s %8.0f instructions per request" % (name, per_request[name]), flush=True)
    finally:
        sink.close()
    print("\nworker instructions untraced/absent: %.3f" % (per_request["untraced"] / per_request["absent"]))
    print("worker instructions traced/absent:   %.3f" % (per_request["traced"] / per_request["absent"]))
    print("(the php-fpm worker only: nginx's share is the same in all three)")


if __name__ == "__main__":
    main()
