#!/usr/bin/python3
"""How long a PHP process with the collector ("ssl") reporter takes to end,
and what it delivers first, with a healthy local collector, a closed port, an
unresolvable name and a listener that never answers TLS: the CLI
(corvatide.enable_cli=1) and php-fpm workers recycled after every request.

Needs CORVATIDE_EXT and CORVATIDE_COLLECTOR_BIN; ctest sets them. Run inside
a private network namespace; everything listens on loopback ports and the
cloud-metadata probe goes to a closed loopback port.
"""

import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
import collector_process  # noqa: E402
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
COLLECTOR_BIN = os.environ.get("CORVATIDE_COLLECTOR_BIN", "")
KEYS = os.path.join(HERE, "..", "keys")
DROPPED = re.compile(r"STOPPING: (\d+) message\(s\) not delivered to the collector - dropped")
LIFE = re.compile(r"exited with code \d+ after ([\d.]+) seconds from start")
# The exit's bound in these runs, well below the receive time-out (10 s).
FLUSH_MS = 1000


class Silent:
    """tests/support/stall_listener.py: accepts, never answers."""

    def __init__(self, folder):
        port_file = os.path.join(folder, "silent.port")
        self.process = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "stall_listener.py"),
                                         "--port-file", port_file])
        self.port = int(collector_process.poll("the silent listener", lambda: os.path.exists(port_file)
                                               and open(port_file).read(), timeout=10))

    def stop(self):
        self.process.terminate()
        self.process.wait()


def closed_port():
    return stack.free_ports(1)[0]


class ExitBoundedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (COLLECTOR_BIN, "CORVATIDE_COLLECTOR_BIN")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)
        cls.collector = collector_process.Collector(COLLECTOR_BIN, 1000000)
        cls.silent = Silent(cls.collector.dir)

    @classmethod
    def tearDownClass(cls):
        cls.silent.stop()
        cls.collector.stop()
        cls.collector.cleanup()

    def addresses(self):
        return {
            "healthy": "localhost:%d" % self.collector.port,
            "port closed": "localhost:%d" % closed_port(),
            "unresolvable": "collector.nowhere.invalid:443",
            "never answers TLS": "localhost:%d" % self.silent.port,
        }

    def cli(self, address, ready_wait_ms=0):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1",
               "CORVATIDE_COLLECTOR": address, "CORVATIDE_TRUSTEDPATH": os.path.join(KEYS, "test-ca.pem"),
               "CORVATIDE_SERVICE_KEY": "exit-test-key:cli"}
        command = ["php", "-n", "-d", "extension=" + EXTENSION, "-d", "corvatide.enable_cli=1",
                   "-d", "corvatide.max_flush_wait_time=%d" % FLUSH_MS,
                   "-d", "corvatide.max_ready_wait_time=%d" % ready_wait_ms,
                   "-r", "usleep(20000); echo 'done';"]
        start = time.monotonic()
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        took = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "done")
        return took, result.stderr

    def test_cli_exit(self):
        addresses = self.addresses()
        before = len(self.collector.lines("events.jsonl"))
        took, stderr = self.cli(addresses["healthy"])
        # The request's own events (entry and exit at least) were delivered.
        self.assertGreaterEqual(len(self.collector.lines("events.jsonl")) - before, 2)
        self.assertIsNone(DROPPED.search(stderr), stderr)

        # Unreachable: the start-up wait (2 s by default under the CLI) ends
        # with the connect failure and the end does not wait at all.
        for name in ("port closed", "unresolvable"):
            with self.subTest(name):
                took, stderr = self.cli(addresses[name])
                self.assertLess(took, 1.0)
                dropped = DROPPED.search(stderr)
                self.assertIsNotNone(dropped, stderr)
                self.assertGreaterEqual(int(dropped.group(1)), 1)

        # A collector that never answers cannot be told from a slow one: the
        # start-up waits its configured time and the end at most the flush
        # time, then the blocked handshake is cut (not its 10 s time-out).
        took, stderr = self.cli(addresses["never answers TLS"], ready_wait_ms=200)
        self.assertLess(took, 0.2 + FLUSH_MS / 1000 + 1.0)
        self.assertIsNotNone(DROPPED.search(stderr), stderr)

    def test_recycled_fpm_workers(self):
        """One worker recycled after every request: a worker's life, as
        php-fpm logs it, is one request and its end."""
        requests = 3
        for name, address in self.addresses().items():
            with self.subTest(name):
                web = stack.Stack(extension=EXTENSION, reporter="ssl", workers=1,
                                  env={"CORVATIDE_COLLECTOR": address,
                                       "CORVATIDE_TRUSTEDPATH": os.path.join(KEYS, "test-ca.pem")},
                                  ini="corvatide.max_flush_wait_time=%d" % FLUSH_MS,
                                  pool_ini="pm.max_requests = 1")
                try:
                    web.start()
                    statuses = [web.request("/hello", timeout=60).status for _ in range(requests)]
                    lives = [float(t) for t in LIFE.findall(web.log("php-fpm.log"))]
                finally:
                    web.stop()
                    web.cleanup()
                self.assertEqual(statuses, [200] * requests)
                self.assertGreaterEqual(len(lives), requests - 1)
                # Healthy, a worker's end costs a round trip or two; else at
                # most the flush time.
                bound = 0.5 if name == "healthy" else FLUSH_MS / 1000 + 0.5
                self.assertLess(max(lives), bound, lives)

if __name__ == "__main__":
    unittest.main()
