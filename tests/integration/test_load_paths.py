#!/usr/bin/python3
"""Every way PHP loads the extension: php.ini, a conf.d file, -d extension=,
dl() at run time (CLI; php-fpm has no dl()), the same module named twice, and
php-fpm's php_admin_value[extension] of one pool, where the worker runs the
module's start-up and its request start-up outside any request. Each works
(the request is traced) or is refused by PHP with one warning; none crashes.

Needs CORVATIDE_EXT and CORVATIDE_DUMP; ctest sets them. Everything stays on
loopback (file reporter).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
DUMP = os.environ.get("CORVATIDE_DUMP", "")

SCRIPT = r"""<?php
if (getenv('LOAD_BY_DL')) {
    dl(basename(getenv('LOAD_BY_DL')));
}
echo json_encode(['loaded' => extension_loaded('corvatide'),
                  'tracing' => function_exists('corvatide_is_tracing') && corvatide_is_tracing()]), "\n";
"""

SETTINGS = "corvatide.enable_cli = 1\ncorvatide.service_key = %s:load-paths\n" % stack.SERVICE_TOKEN

# With opcache and its tracing JIT, as production runs it.
JIT_INI = """zend_extension = opcache
opcache.enable = 1
opcache.jit = tracing
opcache.jit_buffer_size = 32M
"""


def decoded(path):
    if not os.path.exists(path):
        return []
    out = subprocess.run([DUMP, path], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line]


def request_labels(events):
    return [e.get("Label") for e in events if not e.get("__Init")]


class CliLoadPathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (DUMP, "CORVATIDE_DUMP")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)
        cls.dir = tempfile.mkdtemp(prefix="corvatide-load-")
        cls.script = os.path.join(cls.dir, "script.php")
        with open(cls.script, "w") as f:
            f.write(SCRIPT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_php(self, name, args, env):
        events = os.path.join(self.dir, name + ".bson")
        env = dict({"PHP_INI_SCAN_DIR": ""}, **env)
        env.update(PATH=os.environ.get("PATH", "/usr/bin:/bin"), CORVATIDE_EC2_METADATA_ADDRESS="127.0.0.1:1",
                   CORVATIDE_REPORTER="file", CORVATIDE_COLLECTOR=events)
        done = subprocess.run(["php"] + args + [self.script], env=env, capture_output=True, text=True, timeout=60)
        return done, decoded(events)

    def test_each_load_path_traces(self):
        load = "extension = %s\n" % EXTENSION
        empty = self.write("empty.ini", "")
        cases = {
            "php.ini": (["-c", self.write("php.ini", load + SETTINGS)], {}),
            "conf.d": (["-c", empty], {"PHP_INI_SCAN_DIR": os.path.dirname(
                self.write("conf.d/30-corvatide.ini", load + SETTINGS))}),
            "-d extension": (["-n", "-d", "extension=" + EXTENSION] + [
                arg for line in SETTINGS.splitlines() for arg in ("-d", line.replace(" ", ""))], {}),
            "dl()": (["-c", self.write("dl.ini", SETTINGS + "enable_dl = 1\nextension_dir = %s\n"
                                       % os.path.dirname(EXTENSION))], {"LOAD_BY_DL": EXTENSION}),
            "with opcache and JIT": (["-c", self.write("jit.ini", load + SETTINGS + JIT_INI
                                                       + "opcache.enable_cli = 1\n")], {}),
        }
        for name, (args, env) in cases.items():
            with self.subTest(name):
                done, events = self.run_php(name.replace(" ", "_"), args, env)
                self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
                self.assertEqual(json.loads(done.stdout), {"loaded": True, "tracing": True})
                self.assertEqual(request_labels(events), ["entry", "exit"])

    def test_named_twice_warns_once_and_traces(self):
        ini = self.write("twice.ini", "extension = %s\n" % EXTENSION + SETTINGS)
        done, events = self.run_php("twice", ["-c", ini, "-d", "extension=" + EXTENSION], {})
        self.assertEqual(done.returncode, 0, done.stderr)
        warnings = [line for line in (done.stdout + done.stderr).splitlines() if "Warning" in line]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn('Module "corvatide" is already loaded', warnings[0])
        self.assertEqual(request_labels(events), ["entry", "exit"])


class FpmPoolLoadTest(unittest.TestCase):
    def test_extension_of_one_pool(self):
        """php_admin_value[extension]: no worker crashes or respawns, and
        traced and untraced requests alternate in each worker from its first
        request on. A worker starts with the pool's environment only, so the
        reporter's settings come from the pool's env[] lines."""
        run_dir = tempfile.mkdtemp(prefix="corvatide-pool-")
        trace = os.path.join(run_dir, "trace")
        agent = dict(stack.WIDE_OPEN_BUCKETS, CORVATIDE_REPORTER="file", CORVATIDE_COLLECTOR=trace,
                     CORVATIDE_EC2_METADATA_ADDRESS="127.0.0.1:1")
        pool = "php_admin_value[extension] = %s\n%s" % (EXTENSION, stack.pool_environment(agent))
        web = stack.Stack(extension=None, reporter=None, workers=2, run_dir=run_dir, ini=JIT_INI, pool_ini=pool)
        try:
            web.start()
            unsampled = "2B" + "A1" * 20 + "B2" * 8 + "00"
            traced = []
            for i in range(12):
                answer = web.request("/load?n=%d" % i, headers={"X-Trace": unsampled} if i % 2 else None,
                                     timeout=10)
                self.assertEqual(answer.status, 200, answer.body)
                self.assertTrue(answer.json()["tracing_extension"])
                flags = answer.header("X-Trace")[-2:]
                self.assertEqual(flags, "00" if i % 2 else "01")
                if not i % 2:
                    traced.append(answer.header("X-Trace"))
            for xtrace in traced:
                web.wait_for_event(DUMP, xtrace)
            time.sleep(0.3)
            fpm_log = web.log("php-fpm.log")
            self.assertEqual(re.findall(r".*child \d+ exited.*", fpm_log), [])
            self.assertEqual(web.log("php-errors.log"), "")
            # Only the two workers loaded it: each wrote its own file.
            self.assertLessEqual(len([p for p in os.listdir(run_dir) if re.fullmatch(r"trace\d+", p)]), 2)
        finally:
            web.stop()
            shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
