#!/usr/bin/python3
"""php-fpm with the collector ("ssl") reporter started again and again under
valgrind, which shifts when the master's reporter threads run against when
the master forks its workers: no start may leave a worker that hangs or never
samples (a child that inherited a lock one of the master's threads held).

As many starts as fit in CORVATIDE_FORK_SECONDS (default 100);
CORVATIDE_FORK_PLAIN=1 starts php-fpm without valgrind. Needs CORVATIDE_EXT
and CORVATIDE_COLLECTOR_BIN; ctest sets them. Everything listens on loopback
ports.
"""

import concurrent.futures
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import collector_process  # noqa: E402
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
COLLECTOR_BIN = os.environ.get("CORVATIDE_COLLECTOR_BIN", "")
SECONDS = float(os.environ.get("CORVATIDE_FORK_SECONDS", "100"))
WORKERS = 2
# A hung worker shows as a request nginx gives up on (504 after 60 s); under
# valgrind an answer takes a second or two.
REQUEST_TIMEOUT = 45
# valgrind without a tool: its scheduling is what matters, and more starts fit.
WRAPPER = [] if os.environ.get("CORVATIDE_FORK_PLAIN") else ["valgrind", "-q", "--tool=none"]


class ForkSafetyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (COLLECTOR_BIN, "CORVATIDE_COLLECTOR_BIN")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)
        cls.collector = collector_process.Collector(COLLECTOR_BIN, 1000000)

    @classmethod
    def tearDownClass(cls):
        cls.collector.stop()
        cls.collector.cleanup()

    def one_start(self):
        """Starts php-fpm under valgrind, then asks until every worker has
        answered sampled; the reason when a worker hangs or never samples."""
        web = stack.Stack(extension=EXTENSION, reporter="ssl", env=self.collector.agent_env(), workers=WORKERS,
                          fpm_wrapper=WRAPPER)
        try:
            web.start()
            deadline = time.monotonic() + 60
            while True:
                # As many at once as there are workers: each worker gets one.
                with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                    answers = list(pool.map(lambda _: web.request("/hello", timeout=REQUEST_TIMEOUT), range(WORKERS)))
                if any(a.status != 200 for a in answers):
                    return "answered %s" % [a.status for a in answers]
                if all(a.header("X-Trace").endswith("01") for a in answers):
                    return None
                if time.monotonic() > deadline:
                    return "a worker never sampled: %s" % [a.header("X-Trace") for a in answers]
                time.sleep(0.2)
        except OSError as e:  # a request that timed out: a hung worker
            return "no answer: %s" % e
        finally:
            web.stop()
            web.cleanup()

    def test_every_start_has_working_workers(self):
        started = time.monotonic()
        starts = 0
        failures = []
        while starts < 2 or time.monotonic() - started < SECONDS:
            starts += 1
            problem = self.one_start()
            if problem:
                failures.append("start %d: %s" % (starts, problem))
        print("%d starts under valgrind" % starts, file=sys.stderr)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
