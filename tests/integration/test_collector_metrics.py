#!/usr/bin/python3
"""The collector ("ssl") reporter under nginx + php-fpm, against the local
collector: trace events and metrics arrive, and the collector's sampling
settings decide what is traced.

Needs CORVATIDE_EXT (corvatide.so), CORVATIDE_COLLECTOR_BIN
(corvatide-collector) and CORVATIDE_HISTOGRAM_PEER (the npm decoder's folder);
ctest sets them. Everything listens on loopback ports.
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402
from collector_process import poll  # noqa: E402
import collector_process  # noqa: E402

REPO = os.path.dirname(os.path.dirname(stack.HERE))
EXTENSION = os.environ.get("CORVATIDE_EXT", "")
COLLECTOR_BIN = os.environ.get("CORVATIDE_COLLECTOR_BIN", "")
PEER_DIR = os.environ.get("CORVATIDE_HISTOGRAM_PEER", "")
PEER_SCRIPT = os.path.join(REPO, "tests", "unit", "metrics", "peer", "decode.js")

# How often the agent flushes metrics, in seconds (a remote setting).
FLUSH_INTERVAL = 1
# Back-to-back requests before a graceful stop.
BURST = 500


class Collector(collector_process.Collector):
    def __init__(self, rate, args=(), env=None):
        super().__init__(COLLECTOR_BIN, rate, flush_interval=FLUSH_INTERVAL, args=args, env=env)


def decode_histogram(encoded):
    """What the npm HdrHistogram decoder sees in an encoded histogram."""
    out = subprocess.run(["node", PEER_SCRIPT, encoded], check=True, capture_output=True, text=True,
                         env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                              "NODE_PATH": os.path.join(PEER_DIR, "node_modules")}).stdout
    view = {"buckets": []}
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "bucket":
            view["buckets"].append((int(parts[1]), int(parts[2])))
        elif parts[0] in ("totalCount", "min", "max", "significantFigures"):
            view[parts[0]] = int(parts[1])
    return view


def sampled(resp):
    return resp.header("X-Trace").endswith("01")


class CollectorMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (COLLECTOR_BIN, "CORVATIDE_COLLECTOR_BIN")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)
        if not os.path.isfile(os.path.join(PEER_DIR, "installed.stamp")):
            raise RuntimeError("the histogram peer is not installed in %r (see its install.log)" % PEER_DIR)

    def setUp(self):
        self.collector = None
        self.stack = None

    def tearDown(self):
        if self.stack:
            self.stack.stop()
        if self.collector:
            self.collector.stop()
        if os.environ.get("CORVATIDE_KEEP"):
            print("kept: %s %s" % (self.stack and self.stack.run_dir, self.collector and self.collector.dir))
            return
        if self.stack:
            self.stack.cleanup()
        if self.collector:
            self.collector.cleanup()

    def start(self, rate):
        self.collector = Collector(rate)
        return self.restart_stack()

    def restart_stack(self):
        if self.stack:
            self.stack.stop()
            self.stack.cleanup()
        self.stack = stack.Stack(extension=EXTENSION, reporter="ssl", env=self.collector.agent_env())
        self.stack.start()
        return self.stack

    def settings_fetches(self):
        return [l for l in self.collector.lines("settings-requests.jsonl") if l.get("result") in (0, "OK")]

    def wait_for_settings_everywhere(self, since):
        """Waits until every process with a reporter (the master and each
        worker; the identity does not tell them apart) fetched settings after
        the first `since` fetches. A request per worker starts its reporter."""
        for _ in range(2 * self.stack.workers):
            self.stack.request("/shop/warm-up")
        reporters = self.stack.workers + 1
        poll("settings fetched by every process",
             lambda: len(self.settings_fetches()) >= since + reporters, timeout=40)

    def assert_nothing_traced(self, path):
        before = len(self.collector.documents("events.jsonl"))
        responses = [self.stack.request(path) for _ in range(3 * self.stack.workers)]
        self.assertEqual([r.status for r in responses], [200] * len(responses))
        self.assertEqual([r.header("X-Trace")[-2:] for r in responses], ["00"] * len(responses))
        time.sleep(1.5)  # longer than the event sender's idle pause
        urls = [e.get("URL") for e in self.collector.documents("events.jsonl")[before:]]
        self.assertNotIn(path, urls)

    def transaction_metrics(self, path, count):
        """Histograms, measurements and decoded histograms of `path` once
        they count `count` requests. The requests may straddle a flush, and
        each worker flushes on its own."""
        def collect():
            histograms, measurements = [], []
            for doc in self.collector.documents("metrics.jsonl"):
                for h in doc.get("histograms", []):
                    if h.get("tags", {}).get("TransactionName") == path:
                        histograms.append(h)
                for m in doc.get("measurements", []):
                    if m.get("tags", {}).get("TransactionName") == path:
                        measurements.append(m)
            views = [decode_histogram(h["value"]) for h in histograms]
            if sum(v["totalCount"] for v in views) < count:
                return None
            return histograms, measurements, views

        return poll("metrics of %s" % path, collect, timeout=10 * FLUSH_INTERVAL + 5, interval=0.5)

    def test_first_settings_decide_sampling(self):
        self.start(rate=0)
        self.wait_for_settings_everywhere(0)
        self.assert_nothing_traced("/shop/rate-zero")
        # Untraced requests still count in the transaction metrics.
        _, _, views = self.transaction_metrics("/shop/rate-zero", 3 * self.stack.workers)
        self.assertEqual(sum(v["totalCount"] for v in views), 3 * self.stack.workers)
        # Same collector, now sampling everything; fresh workers fetch afresh.
        self.collector.set_rate(1000000)
        self.restart_stack()
        resp = poll("a sampled request", lambda: [r for r in [self.stack.request("/shop/rate-full")] if sampled(r)])
        self.assertEqual(resp[0].status, 200)

    def test_events_and_metrics_reach_the_collector(self):
        s = self.start(rate=1000000)
        path = "/shop/metered"
        poll("the first sampled request", lambda: sampled(s.request("/shop/warm-up")))
        responses = [s.request(path) for _ in range(6)]
        self.assertTrue(all(sampled(r) for r in responses), [r.header("X-Trace") for r in responses])

        # Entry and exit event of each request; the exit event is the one the
        # response names, and its edge points at the entry.
        for resp in responses:
            xtrace = resp.header("X-Trace")
            exit_event = poll("exit event %s" % xtrace, lambda: [
                e for e in self.collector.documents("events.jsonl") if e.get("X-Trace") == xtrace])[0]
            self.assertEqual(exit_event["Label"], "exit")
            self.assertEqual(exit_event["Status"], 200)
            self.assertEqual(exit_event["TransactionName"], path)
            entries = [e for e in self.collector.documents("events.jsonl")
                       if e.get("Label") == "entry" and e["X-Trace"][42:58] == exit_event["Edge"]]
            self.assertEqual(len(entries), 1)
            self.assertEqual(entries[0]["URL"], path)
            self.assertEqual(entries[0]["X-Trace"][2:42], xtrace[2:42])

        # Metrics: the transaction shows in the response-time histograms and
        # the measurements of the messages flushed after the requests.
        histograms, measurements, views = self.transaction_metrics(path, len(responses))
        self.assertEqual(sum(v["totalCount"] for v in views), len(responses))
        for h, v in zip(histograms, views):
            self.assertEqual(h["name"], "TransactionResponseTime")
            self.assertEqual(sum(count for _, count in v["buckets"]), v["totalCount"])
            # Response times in microseconds: above zero, below the 30 s the
            # client would have waited.
            self.assertGreater(v["min"], 0)
            self.assertLess(v["max"], 30 * 1000 * 1000)
        # One measurement per tag set: the name alone, with the method, with
        # the status; each counts every request once.
        for extra in ({}, {"HttpMethod": "GET"}, {"HttpStatus": "200"}):
            tags = dict(extra, TransactionName=path)
            found = [m for m in measurements if m["name"] == "TransactionResponseTime" and m["tags"] == tags]
            self.assertEqual(sum(m["count"] for m in found), len(responses), (tags, measurements))
            self.assertTrue(all(m["sum"] > 0 for m in found), found)

    def test_custom_metrics_reach_the_collector(self):
        s = self.start(rate=1000000)
        requests = 4
        for _ in range(requests):
            self.assertEqual(s.request("/shop/custom?metric=integration.jobs").status, 200)

        def custom(name):
            found = []
            for doc in self.collector.documents("metrics.jsonl"):
                if doc.get("IsCustom"):
                    found += [m for m in doc.get("measurements", []) if m.get("name") == name]
            return found

        # Each worker flushes on its own: the counts add up across messages.
        counts = poll("the custom counter", lambda: [m for m in [custom("integration.jobs")]
                                                      if sum(x["count"] for x in m) >= 2 * requests],
                      timeout=10 * FLUSH_INTERVAL + 5, interval=0.5)[0]
        self.assertEqual(sum(m["count"] for m in counts), 2 * requests)
        self.assertTrue(all(m["tags"] == {"source": "app"} for m in counts), counts)
        summaries = poll("the custom summary", lambda: [m for m in [custom("integration.jobs.value")]
                                                         if sum(x["count"] for x in m) >= requests],
                         timeout=10 * FLUSH_INTERVAL + 5, interval=0.5)[0]
        self.assertAlmostEqual(sum(m["sum"] for m in summaries), 1.5 * requests)

    def test_changed_settings_reach_running_workers(self):
        s = self.start(rate=1000000)
        poll("the first sampled request", lambda: sampled(s.request("/shop/warm-up")))
        self.wait_for_settings_everywhere(0)
        fetched = len(self.settings_fetches())
        self.collector.set_rate(0)
        self.wait_for_settings_everywhere(fetched)
        self.assert_nothing_traced("/shop/after-change")

    def test_graceful_stop_delivers_every_event(self):
        # A burst of traced requests, then php-fpm stopped gracefully at once
        # (its default: SIGTERM follows SIGQUIT to the workers without delay):
        # every event the workers queued reaches the healthy collector.
        s = self.start(rate=1000000)
        poll("the first sampled request", lambda: sampled(s.request("/shop/warm-up")))
        tasks = set()
        for _ in range(BURST):
            resp = s.request("/shop/burst")
            self.assertEqual(resp.status, 200)
            if sampled(resp):
                tasks.add(resp.header("X-Trace")[2:42])
        self.assertGreater(len(tasks), BURST // 2)
        time.sleep(0.3)
        s.stop()

        def missing():
            labels = {}
            for e in self.collector.documents("events.jsonl"):
                labels.setdefault(e["X-Trace"][2:42], set()).add(e.get("Label"))
            return sorted(t for t in tasks if not {"entry", "exit"} <= labels.get(t, set()))

        try:
            poll("every event of the burst", lambda: not missing(), timeout=5)
        except AssertionError:
            self.fail("%d of %d traces incomplete at the collector" % (len(missing()), len(tasks)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
