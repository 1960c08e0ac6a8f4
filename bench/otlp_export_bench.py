#!/usr/bin/python3
"""The local collector's OTLP export under load: synthetic request traces
(corvatide-event-feed: 7 events, 3 spans each) posted as fast as one client
can, the spans exported to a test OTLP receiver that answers at once.

Prints events per second turned into exported spans (events fed, divided by
the time until the last span was accepted by the receiver) against the goal
of 20,000, the same per second of the collector's CPU time (steadier on a
busy machine), the spans dropped, and the collector's resident memory after the
warm-up and at the end. Exit status 1 when a goal is missed.

Usage: bench/otlp_export_bench.py --build build/release [--seconds 60] [--warm-up 5]
"""

import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import otlp_receiver  # noqa: E402
import subprocess  # noqa: E402
from test_collector_metrics import Collector  # noqa: E402

GOAL = 20000


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User + system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warm-up", type=float, default=5)
    parser.add_argument("--max-growth", type=int, default=4096, help="KiB of RSS growth allowed after warm-up")
    args = parser.parse_args()
    import test_collector_metrics
    test_collector_metrics.COLLECTOR_BIN = os.path.join(args.build, "tools", "collector", "corvatide-collector")
    feed_bin = os.path.join(args.build, "tests", "support", "corvatide-event-feed")

    receiver = otlp_receiver.Receiver(decode=False)
    collector = Collector(1000000, args=["--otlp-endpoint", receiver.url])
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.wait(1.0):
            samples.append((time.monotonic(), rss_kib(collector.process.pid)))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        started = time.monotonic()
        out = subprocess.run([feed_bin, "--port", str(collector.port), "--seconds", str(args.seconds),
                              "--batch", "200", "--children", "2"], check=True, capture_output=True, text=True)
        summary = json.loads(out.stdout.splitlines()[-1])
        fed_seconds = time.monotonic() - started
        deadline = time.monotonic() + 60
        while True:
            with open(os.path.join(collector.out, "otlp-status.json")) as f:
                status = json.load(f)
            done = status["spansExported"] + status["spansDropped"] + status["spansFailed"]
            if (status["eventsReceived"] == summary["events"] and status["openTasks"] == 0
                    and status["spans"] == summary["tasks"] * 3 and done == status["spans"]):
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        # The status file is rewritten every second: the last export was at
        # most that long before we saw it.
        drained = time.monotonic() - started
        collector_cpu = cpu_seconds(collector.process.pid)
    finally:
        stop.set()
        sampler.join()
        collector.stop()
        receiver.close()
    status_path = os.path.join(collector.out, "otlp-status.json")
    with open(status_path) as f:
        status = json.load(f)
    collector.cleanup()

    rate = summary["events"] / drained
    after_warm_up = [kib for t, kib in samples if t - started >= args.warm_up]
    growth = (after_warm_up[-1] - after_warm_up[0]) if len(after_warm_up) >= 2 else 0
    print("events fed: %d in %.1f s (%d tasks, %d spans), %d requests to the receiver"
          % (summary["events"], fed_seconds, summary["tasks"], status["spans"], status["requests"]))
    print("events turned into exported spans per second: %.0f (goal %d: %.2f x)" % (rate, GOAL, rate / GOAL))
    # Less sensitive to a busy machine: what one core of the collector does
    # (storing the events as JSON lines included).
    print("events per second of collector CPU time: %.0f (%.1f CPU s, load average %.1f)"
          % (summary["events"] / collector_cpu, collector_cpu, os.getloadavg()[0]))
    print("spans exported %d, dropped %d, failed %d" % (status["spansExported"], status["spansDropped"],
                                                         status["spansFailed"]))
    if after_warm_up:
        print("collector RSS after %.0f s warm-up: %d KiB, at the end: %d KiB (growth %+d KiB), peak %d KiB"
              % (args.warm_up, after_warm_up[0], after_warm_up[-1], growth, max(k for _, k in samples)))
    ok = rate >= GOAL and status["spansDropped"] == 0 and status["spansFailed"] == 0 and growth <= args.max_growth
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
