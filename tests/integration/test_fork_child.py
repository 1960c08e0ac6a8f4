#!/usr/bin/python3
"""A process forked in the middle of a traced request: the child never sends
an event of the parent's trace (the parent's exit event stays the only one);
a trace the child starts itself has its own ids and reaches the reporter.

A CLI script forks with pcntl_fork, with the file reporter and with the
collector ("ssl") reporter to the local collector; the child ends by
returning or by exit(). Under php-fpm, which has no pcntl, a traced request
forks through FFI. Needs CORVATIDE_EXT, CORVATIDE_DUMP and
CORVATIDE_COLLECTOR_BIN; ctest sets them. Everything stays on loopback.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import collector_process  # noqa: E402
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
DUMP = os.environ.get("CORVATIDE_DUMP", "")
COLLECTOR_BIN = os.environ.get("CORVATIDE_COLLECTOR_BIN", "")

# Prints one JSON line per process: its pid and, for the child, whether it
# still traced right after the fork. CHILD_TRACES makes the child
# start a trace of its own, CHILD_EXIT end it with exit().
CLI_SCRIPT = r"""<?php
$pid = pcntl_fork();
if ($pid === 0) {
    $inherited = corvatide_is_tracing();
    if (getenv('CHILD_TRACES')) {
        corvatide_start_trace('child');
        corvatide_log('child', 'info', ['Own' => 1]);
    }
    echo json_encode(['pid' => getmypid(), 'tracing_after_fork' => $inherited]), "\n";
    if (getenv('CHILD_EXIT')) {
        exit(0);
    }
    return;
}
pcntl_waitpid($pid, $status);
echo json_encode(['pid' => getmypid()]), "\n";
"""

# The same under php-fpm: the child starts and ends its own trace, then
# leaves at once (it must not go on as a second copy of the worker).
FPM_SCRIPT = r"""<?php
$libc = FFI::cdef('int fork(void); int waitpid(int, void *, int); void _exit(int);', 'libc.so.6');
$pid = $libc->fork();
if ($pid === 0) {
    $inherited = corvatide_is_tracing();
    corvatide_start_trace('child');
    corvatide_log('child', 'info', ['Inherited' => $inherited ? 'yes' : 'no']);
    corvatide_end_trace();
    $libc->_exit(0);
}
$libc->waitpid($pid, null, 0);
echo json_encode(['pid' => getmypid(), 'child' => $pid]);
"""


def task(xtrace):
    return xtrace[2:42]


def check_events(case, events, parent, child, child_traces):
    """events: decoded documents of the run; parent/child: the pids."""
    parent_task = task(events_of(events, parent)[0]["X-Trace"])
    of_parent_trace = [e for e in events if task(e["X-Trace"]) == parent_task]
    case.assertEqual([e["Label"] for e in of_parent_trace], ["entry", "exit"])
    case.assertTrue(all(e.get("TID") == parent for e in of_parent_trace), of_parent_trace)
    own = events_of(events, child)
    if not child_traces:
        case.assertEqual(own, [])
        return
    case.assertEqual([e["Label"] for e in own], ["entry", "info", "exit"])
    case.assertEqual({task(e["X-Trace"]) for e in own} & {parent_task}, set())
    case.assertEqual(len({task(e["X-Trace"]) for e in own}), 1)


def events_of(events, pid):
    """The events a process sent itself (a CLI script's thread id is its pid);
    the start-up status event left out."""
    return [e for e in events if e.get("TID") == pid and not e.get("__Init")]


class CliForkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (DUMP, "CORVATIDE_DUMP"),
                           (COLLECTOR_BIN, "CORVATIDE_COLLECTOR_BIN")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)
        cls.dir = tempfile.mkdtemp(prefix="corvatide-fork-")
        cls.script = os.path.join(cls.dir, "fork.php")
        with open(cls.script, "w") as f:
            f.write(CLI_SCRIPT)
        cls.collector = collector_process.Collector(COLLECTOR_BIN, 1000000)

    @classmethod
    def tearDownClass(cls):
        cls.collector.stop()
        cls.collector.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_script(self, env):
        env = dict(env, PATH=os.environ.get("PATH", "/usr/bin:/bin"), CORVATIDE_EC2_METADATA_ADDRESS="127.0.0.1:1")
        cmd = ["php", "-n", "-d", "extension=" + EXTENSION, "-d", "corvatide.enable_cli=1",
               "-d", "corvatide.service_key=%s:fork-cli" % stack.SERVICE_TOKEN, self.script]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        child, parent = lines  # the parent waits for the child before printing
        self.assertFalse(child["tracing_after_fork"])
        return parent, child["pid"]

    def test_child_never_sends_the_parents_events(self):
        cases = (("file", "", ""), ("file", "1", "1"), ("ssl", "1", ""), ("ssl", "", "1"))
        for reporter, child_traces, child_exit in cases:
            with self.subTest(reporter=reporter, child_traces=bool(child_traces), child_exit=bool(child_exit)):
                env = {"CHILD_TRACES": child_traces, "CHILD_EXIT": child_exit, "CORVATIDE_REPORTER": reporter}
                if reporter == "file":
                    path = os.path.join(self.dir, "events-%s%s.bson" % (child_traces, child_exit))
                    env["CORVATIDE_COLLECTOR"] = path
                    parent, child = self.run_script(env)
                    out = subprocess.run([DUMP, path], check=True, capture_output=True, text=True).stdout
                    events = [json.loads(line) for line in out.splitlines() if line]
                else:
                    env.update(self.collector.agent_env())
                    parent, child = self.run_script(env)
                    # Both processes flushed before they ended; the collector
                    # may still be writing the last lines.
                    time.sleep(0.5)
                    events = self.collector.documents("events.jsonl")
                    events = [e for e in events if e.get("TID") in (parent["pid"], child)]
                check_events(self, events, parent["pid"], child, bool(child_traces))


class FpmForkTest(unittest.TestCase):
    def test_child_of_a_worker_never_sends_the_parents_events(self):
        """Traced and untraced requests alternate in one worker, with opcache
        and its JIT. The child of an untraced request continues the same
        unsampled caller's trace: nothing is sent at all."""
        app = tempfile.mkdtemp(prefix="corvatide-fork-app-")
        with open(os.path.join(app, "index.php"), "w") as f:
            f.write(FPM_SCRIPT)
        jit = "zend_extension = opcache\nopcache.enable = 1\nopcache.jit = tracing\nopcache.jit_buffer_size = 32M\n"
        web = stack.Stack(extension=EXTENSION, reporter="file", env=stack.WIDE_OPEN_BUCKETS, workers=1, app_dir=app,
                          ini="extension = ffi\n" + jit, pool_ini="php_admin_value[ffi.enable] = 1")
        unsampled = "2B" + "C3" * 20 + "D4" * 8 + "00"
        try:
            web.start()
            for sampled in (True, False, True):
                answer = web.request("/fork", headers=None if sampled else {"X-Trace": unsampled})
                self.assertEqual(answer.status, 200, answer.body)
                child = answer.json()["child"]
                xtrace = answer.header("X-Trace")
                self.assertEqual(xtrace.endswith("01"), sampled)
                if not sampled:
                    time.sleep(0.3)
                    self.assertEqual(web.events(DUMP).get(child, []), [])
                    self.assertNotIn(task(xtrace), {task(e["X-Trace"]) for e in web.all_events(DUMP)})
                    continue
                web.wait_for_event(DUMP, xtrace)
                of_trace = [e for e in web.all_events(DUMP) if task(e["X-Trace"]) == task(xtrace)]
                self.assertEqual([e["Label"] for e in of_trace], ["entry", "exit"])
                # The child's own trace, in its own file.
                own = web.events(DUMP).get(child, [])
                self.assertEqual([e["Label"] for e in own], ["entry", "info", "exit"], own)
                self.assertEqual(own[1].get("Inherited"), "no")
                self.assertNotIn(task(xtrace), {task(e["X-Trace"]) for e in own})
            self.assertNotIn("exited", web.log("php-fpm.log"))
        finally:
            web.stop()
            web.cleanup()
            shutil.rmtree(app, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
