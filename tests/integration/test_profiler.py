#!/usr/bin/python3
"""The sampling profiler under php-fpm: traced (profiled) and untraced
requests interleaved on two workers, a profiled request killed by its time
limit, one that leaves through exit(), and workers recycled by
pm.max_requests while their profiler threads run. Every profiled request's
span arrives, no untraced request has one, and no worker hangs at exit.
A single worker then serves a thousand profiled requests in a row without
growing.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
DUMP = os.environ.get("CORVATIDE_DUMP", "")
# Recycled often: every few requests a worker runs its module shut-down.
MAX_REQUESTS = 4


def caller(flags):
    return "2B" + os.urandom(28).hex().upper() + flags


def task(xtrace):
    return xtrace[2:42]


class ProfilerFpmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = stack.Stack(EXTENSION, env=stack.WIDE_OPEN_BUCKETS, workers=2,
                                ini="corvatide.enable_profiling = 1\n",
                                pool_ini="pm.max_requests = %d\n" % MAX_REQUESTS).start()

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        log = cls.stack.log("php-fpm.log")
        cls.stack.cleanup()
        # A worker that hung at exit would have been killed by the master.
        assert "SIGKILL" not in log and "SIGSEGV" not in log, log

    def profile(self, path, traced=True):
        headers = {"X-Trace": caller("01" if traced else "00")}
        started = time.monotonic()
        response = self.stack.request(path, headers=headers)
        self.assertLess(time.monotonic() - started, 10, path)
        xtrace = response.header("X-Trace") or headers["X-Trace"]
        return response, task(xtrace)

    def spans(self, tasks, timeout=15.0):
        """task id -> labels of its profiling events, once every task in
        `tasks` has its exit event (a span is sent after its request)."""
        deadline = time.monotonic() + timeout
        while True:
            found = {}
            for event in self.stack.all_events(DUMP):
                if event.get("Spec") == "profiling":
                    found.setdefault(task(event["X-Trace"]), []).append(event["Label"])
            if all("exit" in found.get(t, []) for t in tasks) or time.monotonic() > deadline:
                return found
            time.sleep(0.1)

    def assert_span(self, labels, what):
        self.assertEqual(labels[0], "entry", what)
        self.assertEqual(labels[-1], "exit", what)
        self.assertIn("info", labels, what)

    def test_interleaved_on_two_workers(self):
        traced, untraced = [], []
        lock = threading.Lock()

        def client(n):
            for i in range(6):
                response, t = self.profile("/profile?ms=60", traced=(i + n) % 2 == 0)
                self.assertEqual(response.body, b"done\n")
                with lock:
                    (traced if (i + n) % 2 == 0 else untraced).append(t)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        spans = self.spans(traced)
        for t in traced:
            self.assert_span(spans.get(t, ["none"]), "traced " + t)
        for t in untraced:
            self.assertNotIn(t, spans, "untraced request profiled")

    def test_time_limit_and_exit(self):
        killed, t_killed = self.profile("/profile?limit=1")
        self.assertNotEqual(killed.body, b"done\n")
        left, t_left = self.profile("/profile?ms=80&exit=1")
        self.assertEqual(left.body, b"left\n")
        spans = self.spans([t_killed, t_left])
        self.assert_span(spans.get(t_killed, ["none"]), "time limit")
        self.assert_span(spans.get(t_left, ["none"]), "exit()")
        # The workers go on serving profiled requests.
        response, t = self.profile("/profile?ms=30")
        self.assertEqual(response.body, b"done\n")
        self.assert_span(self.spans([t]).get(t, ["none"]), "after")

    def test_recycled_workers_send_their_last_spans(self):
        tasks = []
        for _ in range(3 * MAX_REQUESTS):
            response, t = self.profile("/profile?ms=25")
            self.assertEqual(response.body, b"done\n")
            tasks.append(t)
        spans = self.spans(tasks)
        missing = [t for t in tasks if "exit" not in spans.get(t, [])]
        self.assertEqual(missing, [])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def app_workers(master):
    """Pids of the application pool's workers (the admin pool has its own)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if ppid == master and b"pool app" in cmdline:
            pids.append(int(entry))
    return pids


class ProfilerMemoryTest(unittest.TestCase):
    """One worker, never recycled, so the same process serves every request."""

    REQUESTS = 1000
    WARM_UP = 100
    # Growth over the last 900 requests: a leak of 150 bytes a request (less
    # than one profiling span's events, or one queued sample) exceeds it,
    # while the page-sized jitter of malloc's and the engine's arenas stays
    # well under (about 50 KiB measured).
    MAX_GROWTH_KIB = 128

    def test_a_thousand_profiled_requests_leave_the_worker_its_size(self):
        with stack.Stack(EXTENSION, env=stack.WIDE_OPEN_BUCKETS, workers=1,
                         ini="corvatide.enable_profiling = 1\n") as fpm:
            # 25 ms of work: one tick of the 20 ms clock, sometimes two.
            path = "/profile?ms=25"
            for i in range(self.REQUESTS):
                if i == self.WARM_UP:
                    workers = app_workers(fpm.master_pid())
                    self.assertEqual(len(workers), 1, workers)
                    worker = workers[0]
                    before = rss_kib(worker)
                response = fpm.request(path, headers={"X-Trace": caller("01")})
                self.assertEqual(response.body, b"done\n", i)
            after = rss_kib(worker)
            self.assertEqual(app_workers(fpm.master_pid()), [worker], "the worker was replaced")
            # The requests were profiled. Nearly every one sent its span, not
            # every one: the tick due at a request's start finds no function
            # on the stack yet and is retried by the clock thread, which a
            # machine busy with another test run can hold back past the end
            # of a 25 ms request (one or two in a thousand seen); a request
            # without samples sends nothing. The last span may still be on
            # its way.
            deadline = time.monotonic() + 10
            while True:
                exits = [e for e in fpm.all_events(DUMP) if e.get("Spec") == "profiling" and e["Label"] == "exit"]
                if len(exits) >= self.REQUESTS or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            growth = after - before
            print("worker %d: VmRSS %d KiB after %d requests, %d KiB after %d (%+d KiB); %d profiling spans"
                  % (worker, before, self.WARM_UP, after, self.REQUESTS, growth, len(exits)), file=sys.stderr)
            self.assertLessEqual(growth, self.MAX_GROWTH_KIB)
            self.assertGreaterEqual(len(exits), self.REQUESTS * 9 // 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
