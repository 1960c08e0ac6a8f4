#!/usr/bin/python3
"""Database spans under php-fpm with opcache's tracing JIT: one worker
alternates traced and untraced requests, each running hot loops of database
calls that the JIT compiles. Every traced request has all its spans, no
untraced one has any, and every loop answers what it answers without the
extension. With the loops in a script, preloaded (opcache.preload), and
with the extension loaded by the pool (php_admin_value[extension]); through
a user subclass of PDO.

MySQL through mysqli and PDO when the test servers' launcher
(tests/support/with_servers.py) names a MariaDB in CORVATIDE_TEST_MYSQL_*;
PDO sqlite always.
"""

import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
DUMP = os.environ.get("CORVATIDE_DUMP", "")
QUERIES = 2000
ROUNDS = 3

DB_EXTENSIONS = """
zend_extension = opcache
extension = mysqlnd
extension = mysqli
extension = pdo
extension = pdo_sqlite
extension = pdo_mysql
opcache.enable = 1
opcache.jit = tracing
opcache.jit_buffer_size = 64M
"""


def caller(flags):
    return "2B" + os.urandom(28).hex().upper() + flags


def mysql_connection():
    if "CORVATIDE_TEST_MYSQL_PORT" not in os.environ:
        return None
    env = os.environ.get
    return {"host": env("CORVATIDE_TEST_MYSQL_HOST", "127.0.0.1"), "port": env("CORVATIDE_TEST_MYSQL_PORT"),
            "user": env("CORVATIDE_TEST_MYSQL_USER", "corvatide"),
            "password": env("CORVATIDE_TEST_MYSQL_PASSWORD", "corvatide-test"),
            "db": env("CORVATIDE_TEST_MYSQL_DB", "corvatide_test")}


class DatabaseJitTest(unittest.TestCase):
    def run_stack(self, preload=False, pool_loaded=False):
        ini = DB_EXTENSIONS
        if preload:
            ini += "opcache.preload = %s\n" % os.path.join(stack.APP_DIR, "db_functions.php")
            if os.geteuid() == 0:
                ini += "opcache.preload_user = root\n"
        connection = mysql_connection()
        query = {"n": QUERIES}
        families = {"sqlite": ("php_pdo", "sqlite")}
        if connection:
            query.update(connection)
            families.update({"mysqli": ("php_mysqli", "mysql"), "pdo_mysql": ("php_pdo", "mysql")})
        path = "/db_loop?" + urllib.parse.urlencode(query)
        expected_sum = QUERIES * (QUERIES - 1) // 2

        # Loaded by the pool, the extension starts in the worker, after the
        # master has started every other extension (and preloaded).
        pool_ini = "php_admin_value[extension] = %s" % EXTENSION if pool_loaded else ""
        with stack.Stack(extension=None if pool_loaded else EXTENSION, reporter="file", env=stack.WIDE_OPEN_BUCKETS,
                         ini=ini, workers=1, pool_ini=pool_ini) as fpm:
            requests = []
            for _ in range(ROUNDS):
                for flags in ("01", "00"):
                    xtrace = caller(flags)
                    resp = fpm.request(path, {"X-Trace": xtrace}, timeout=120)
                    self.assertEqual(resp.status, 200, resp.body[:2000])
                    answer = resp.json()
                    self.assertTrue(answer["jit"], "the JIT is on with the extension loaded")
                    self.assertEqual(answer["preloaded"], preload)
                    for family in families:
                        self.assertEqual(answer[family], expected_sum, family)
                    # Whether the request was traced is what its answer says:
                    # the request's own decision (every sampled caller is
                    # continued while the worker has sampling settings).
                    answered = resp.header("x-trace") or ""
                    traced = answered.endswith("01")
                    if flags == "00":
                        self.assertFalse(traced, "an unsampled caller was traced")
                    requests.append((traced, xtrace[2:42], answered))
            traced_requests = [r for r in requests if r[0]]
            if not pool_loaded:
                self.assertEqual(len(traced_requests), ROUNDS, "every sampled caller is traced")
            # The exit event of the last traced request may be written after its answer.
            if traced_requests:
                fpm.wait_for_event(DUMP, traced_requests[-1][2])
            events = fpm.all_events(DUMP)

        by_task = {}
        for event in events:
            by_task.setdefault(event.get("X-Trace", "")[2:42], []).append(event)
        for traced, task, _ in requests:
            mine = by_task.get(task, [])
            if not traced:
                self.assertEqual(mine, [], "an untraced request sent events")
                continue
            for family, (layer, flavor) in families.items():
                entries = [e for e in mine if e.get("Layer") == layer and e["Label"] == "entry"
                           and e.get("Flavor") == flavor]
                self.assertEqual(len(entries), QUERIES, "%s entry events of a traced request" % family)
            for layer in {layer for layer, _ in families.values()}:
                labels = [e["Label"] for e in mine if e.get("Layer") == layer]
                self.assertEqual(labels.count("entry"), labels.count("exit"), layer)
                self.assertEqual(labels.count("exit"), QUERIES * sum(1 for l, _ in families.values() if l == layer))

    def test_script_loops(self):
        self.run_stack(preload=False)

    def test_preloaded_loops(self):
        self.run_stack(preload=True)

    def test_extension_loaded_by_the_pool(self):
        self.run_stack(pool_loaded=True)


if __name__ == "__main__":
    for path, what in ((EXTENSION, "CORVATIDE_EXT"), (DUMP, "CORVATIDE_DUMP")):
        if not os.path.isfile(path):
            raise SystemExit("%s must name the built file (ctest sets it)" % what)
    unittest.main()
