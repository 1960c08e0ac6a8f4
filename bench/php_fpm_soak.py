#!/usr/bin/python3
"""Soak: php-fpm with two workers and the extension (UDP reporter to a
loopback sink), hammered for a while with a mix of trace headers: none,
sampled and unsampled callers, malformed and oversized X-Traces, trigger-trace
options signed, badly signed and unsigned, and long option lists.

The requests go to a location without PHP_VALUE: php-fpm itself keeps a
copy of every PHP_VALUE it applies, which would hide the extension's own
memory behaviour. Reports whether every response carried "X-Trace", whether the workers that
served the first requests still serve the last ones (none died), and their
resident memory after warm-up and at the end. A benchmark, not a test.

Usage: bench/php_fpm_soak.py --extension build/dev/ext/corvatide.so [--seconds 60] [--clients 4]
"""

import argparse
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import stack  # noqa: E402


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
        {"X-Trace": bytes(rng.randrange(0x21, 0x100) for _ in range(rng.randrange(1, 200)))},
        {"X-Trace-Options": "trigger-trace"},
        {"X-Trace-Options": fresh, "X-Trace-Options-Signature": stack.sign_options(fresh)},
        {"X-Trace-Options": fresh, "X-Trace-Options-Signature": stack.sign_options(fresh, "wrong")},
        {"X-Trace-Options": ";".join("k%d=%d;;custom-%d" % (i, i, i % 50) for i in range(rng.randrange(1, 2000)))},
    ]
    return rng.choice(choices)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()

    sink = stack.UdpSink()
    web = stack.Stack(extension=args.extension, reporter="udp", udp_port=sink.port, workers=2)
    results = {"requests": 0, "missing_xtrace": 0, "bad_status": 0, "pids": {}}
    lock = threading.Lock()

    def client(seed, deadline, phase):
        rng = random.Random(seed)
        while time.monotonic() < deadline:
            resp = web.request("/soak", mixed_headers(rng))
            with lock:
                results["requests"] += 1
                if resp.status != 200:
                    results["bad_status"] += 1
                if len(resp.headers.get("x-trace", [])) != 1:
                    results["missing_xtrace"] += 1
                if resp.status == 200:
                    results["pids"].setdefault(phase, set()).add(resp.json()["pid"])

    def run_clients(seconds, phase):
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=client, args=(i * 7919 + len(phase), deadline, phase))
                   for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    with web:
        run_clients(3, "warm-up")
        workers = sorted(results["pids"]["warm-up"])
        rss_start = {pid: rss_kib(pid) for pid in workers}
        started = time.monotonic()
        run_clients(args.seconds, "soak")
        elapsed = time.monotonic() - started
        rss_end = {pid: rss_kib(pid) if os.path.exists("/proc/%d" % pid) else None for pid in workers}
        fpm_log = web.log("php-fpm.log")

    sink.close()
    print("requests: %d in %.0f s (%.0f/s), %d events received"
          % (results["requests"], elapsed, results["requests"] / elapsed, sink.count))
    print("responses without exactly one X-Trace: %d; non-200 responses: %d"
          % (results["missing_xtrace"], results["bad_status"]))
    print("workers after warm-up: %s; serving at the end: %s" % (workers, sorted(results["pids"].get("soak", []))))
    for pid in workers:
        print("worker %d resident memory: %s KiB after warm-up, %s KiB at the end" % (pid, rss_start[pid], rss_end[pid]))
    died = [line for line in fpm_log.splitlines() if "exited" in line or "signal" in line]
    print("php-fpm log lines about exits: %d" % len(died))
    for line in died[:5]:
        print("  " + line)


if __name__ == "__main__":
    main()
