#!/usr/bin/python3
"""php-fpm recycling its workers (pm.max_requests) with the collector ("ssl")
reporter and opcache's JIT: every new worker traces from its first request
with the settings its master fetched, and the collector's token bucket limits
the traces of the whole host, not of each worker.

Needs CORVATIDE_EXT (corvatide.so) and CORVATIDE_COLLECTOR_BIN
(corvatide-collector); ctest sets them. Everything listens on loopback ports.
"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402
import collector_process  # noqa: E402
from collector_process import poll  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
COLLECTOR_BIN = os.environ.get("CORVATIDE_COLLECTOR_BIN", "")

JIT = """
zend_extension = opcache
opcache.enable = 1
opcache.jit = tracing
opcache.jit_buffer_size = 64M
"""
# Small, so that a few dozen requests go through many workers.
MAX_REQUESTS = 5
WORKERS = 2


class Collector(collector_process.Collector):
    """Samples every request; the bucket holds `capacity` tokens and refills
    at `refill` per second."""

    def __init__(self, capacity, refill):
        self.capacity, self.refill = capacity, refill
        super().__init__(COLLECTOR_BIN, 1000000)

    def set_rate(self, rate):
        text = collector_process.settings_text(rate, 1)
        text = text.replace("arg.BucketCapacity = double:1000", "arg.BucketCapacity = double:%g" % self.capacity)
        text = text.replace("arg.BucketRate = double:1000", "arg.BucketRate = double:%g" % self.refill)
        with open(self.settings + ".new", "w") as f:
            f.write(text)
        os.rename(self.settings + ".new", self.settings)


def sampled(response):
    return response.header("X-Trace").endswith("01")


class RecyclingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (COLLECTOR_BIN, "CORVATIDE_COLLECTOR_BIN")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)

    def run_stack(self, capacity, refill, requests, clients):
        """(pid, sampled) of each of `requests` requests sent by `clients`
        threads, once the master's reporter has fetched its settings."""
        collector = Collector(capacity, refill)
        self.addCleanup(collector.cleanup)
        self.addCleanup(collector.stop)
        fpm = stack.Stack(extension=EXTENSION, reporter="ssl", env=collector.agent_env(), ini=JIT,
                          workers=WORKERS, pool_ini="pm.max_requests = %d" % MAX_REQUESTS)
        self.addCleanup(fpm.cleanup)
        self.addCleanup(fpm.stop)
        fpm.start()
        # Only the master runs yet (workers start their reporters with their
        # first request): this fetch is the master's.
        poll("the master's settings", lambda: [line for line in collector.lines("settings-requests.jsonl")
                                               if line.get("result") in (0, "OK")], timeout=20)
        results = []
        lock = threading.Lock()

        def client(n):
            for _ in range(n):
                response = fpm.request("/shop/recycle")
                self.assertEqual(200, response.status)
                with lock:
                    results.append((response.json()["pid"], sampled(response)))

        threads = [threading.Thread(target=client, args=(requests // clients,)) for _ in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(requests, len(results))
        return results

    def test_every_new_worker_traces_from_its_first_request(self):
        results = self.run_stack(capacity=1000, refill=1000, requests=60, clients=1)
        first = {}
        for pid, traced in results:
            first.setdefault(pid, traced)
        self.assertGreaterEqual(len(first), 60 // MAX_REQUESTS - 1, "the workers were not recycled")
        self.assertEqual([pid for pid, traced in first.items() if not traced], [],
                         "workers whose first request was not traced")
        self.assertEqual(len(results), sum(traced for _, traced in results))

    def test_token_bucket_limits_the_whole_host(self):
        # Six tokens and no refill: six traces whichever workers serve the
        # requests. Buckets of their own would give each new worker six.
        results = self.run_stack(capacity=6, refill=0, requests=60, clients=4)
        self.assertGreaterEqual(len({pid for pid, _ in results}), 4)
        self.assertEqual(6, sum(traced for _, traced in results))


if __name__ == "__main__":
    unittest.main(verbosity=2)
