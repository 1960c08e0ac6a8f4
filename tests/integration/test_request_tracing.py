#!/usr/bin/python3
"""Request tracing under nginx + php-fpm, checked from the outside: the
response headers a client sees and the events the file reporter wrote.

Needs CORVATIDE_EXT (corvatide.so) and CORVATIDE_DUMP (corvatide-dump); ctest
sets both. Everything listens on loopback ports inside a temporary folder.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
DUMP = os.environ.get("CORVATIDE_DUMP", "")
XTRACE = re.compile(r"^2B[0-9A-F]{56}(0[01])$")

STACK = None


def setUpModule():
    global STACK
    for path, what in ((EXTENSION, "CORVATIDE_EXT"), (DUMP, "CORVATIDE_DUMP")):
        if not os.path.isfile(path):
            raise RuntimeError("%s must name the built file (ctest sets it)" % what)
    STACK = stack.Stack(extension=EXTENSION, reporter="file")
    STACK.start()


def tearDownModule():
    if STACK:
        STACK.stop()
        if sys.exc_info()[0] is None:
            STACK.cleanup()


def caller(flags="01"):
    """A sampled (01) or unsampled (00) X-Trace of a caller, its own task each time."""
    return "2B" + os.urandom(28).hex().upper() + flags


def task(xtrace):
    return xtrace[2:42]


def op(xtrace):
    return xtrace[42:58]


class RequestTracingTest(unittest.TestCase):
    def get(self, path, headers=None):
        resp = STACK.request(path, headers)
        self.assertEqual(resp.status, 200, resp.body)
        xtraces = resp.headers.get("x-trace", [])
        self.assertEqual(len(xtraces), 1, "exactly one X-Trace response header: %r" % xtraces)
        self.assertRegex(xtraces[0], XTRACE)
        return resp

    def traced(self, resp):
        """Entry and exit event of a traced response (the X-Trace names the exit)."""
        xtrace = resp.header("X-Trace")
        self.assertTrue(xtrace.endswith("01"), "sampled: %s" % xtrace)
        exit_event = STACK.wait_for_event(DUMP, xtrace)
        self.assertEqual(exit_event["Label"], "exit")
        entry = [e for e in STACK.all_events(DUMP) if e.get("Label") == "entry" and op(e["X-Trace"]) == exit_event["Edge"]]
        self.assertEqual(len(entry), 1, "the exit event's edge names its entry event")
        return entry[0], exit_event

    def assert_untraced(self, resp):
        xtrace = resp.header("X-Trace")
        self.assertTrue(xtrace.endswith("00"), "not sampled: %s" % xtrace)
        # A traced request sent afterwards to every worker proves the earlier
        # request's events (if any) had time to land in the files.
        for _ in range(2 * STACK.workers):
            self.traced(self.get("/shop/flush"))
        self.assertEqual([e for e in STACK.all_events(DUMP) if task(e.get("X-Trace", "")) == task(xtrace)], [])

    def test_sampled_caller_is_continued_and_told_the_exit_event(self):
        upstream = caller()
        resp = self.get("/shop/continue", {"X-Trace": upstream})
        xtrace = resp.header("X-Trace")
        self.assertEqual(task(xtrace), task(upstream))
        entry, exit_event = self.traced(resp)
        self.assertEqual(task(entry["X-Trace"]), task(upstream))
        self.assertEqual(entry["Edge"], op(upstream))
        self.assertEqual(op(xtrace), op(exit_event["X-Trace"]))
        self.assertEqual(entry["URL"], "/shop/continue")
        self.assertEqual(entry["Method"], "GET")
        self.assertEqual(entry["ClientIP"], "127.0.0.1")
        self.assertEqual(entry["HTTP-Host"], resp.json()["host"])
        self.assertEqual(exit_event["Status"], 200)
        self.assertEqual(exit_event["TransactionName"], "/shop/continue")

    def test_request_data_of_a_page_that_never_reads_server(self):
        # php-fpm hands the request's variables to the extension without
        # $_SERVER being built: the page sees none, the events have them all.
        upstream = caller()
        resp = self.get("/hello?q=1", {"X-Trace": upstream, "X-Forwarded-For": "203.0.113.9",
                                       "X-Forwarded-Host": "shop.example:8443"})
        self.assertEqual(resp.body, b"hello\n")
        entry, exit_event = self.traced(resp)
        self.assertEqual(entry["Edge"], op(upstream))
        self.assertEqual(entry["URL"], "/hello?q=1")
        self.assertEqual(entry["Method"], "GET")
        self.assertEqual(entry["ClientIP"], "127.0.0.1")
        self.assertEqual(entry["HTTP-Host"], STACK.request("/shop/host").json()["host"])
        self.assertEqual(entry["Forwarded-For"], "203.0.113.9")
        self.assertEqual(entry["Forwarded-Host"], "shop.example:8443")
        self.assertEqual(exit_event["TransactionName"], "/hello")

    def test_worker_environment_supplies_what_the_web_server_did_not_pass(self):
        # As in $_SERVER: the pool's env[] value, unless the request has its own.
        for headers, forwarded_for in [({}, "198.51.100.7"), ({"X-Forwarded-For": "203.0.113.5"}, "203.0.113.5")]:
            with self.subTest(forwarded_for):
                entry, _ = self.traced(self.get("/svc-admin/env", headers))
                self.assertEqual(entry["Forwarded-For"], forwarded_for)

    def test_unusable_caller_xtrace_starts_a_new_trace(self):
        cases = {
            "malformed": "2B-not-an-x-trace",
            "lower case": caller().lower(),
            "version 1": "1B" + caller()[2:],
            "10 KB": "2B" * 5120,
            "binary": b"2B\x80\xff\x01" + b"A" * 55,
        }
        for name, upstream in cases.items():
            with self.subTest(name):
                resp = self.get("/shop/new", {"X-Trace": upstream})
                if isinstance(upstream, str):
                    self.assertNotEqual(task(resp.header("X-Trace")), task(upstream.upper()))
                entry, _ = self.traced(resp)
                self.assertNotIn("Edge", entry)

    def test_unsampled_caller_gets_its_own_context_back_untraced(self):
        upstream = caller("00")
        resp = self.get("/shop/unsampled", {"X-Trace": upstream})
        self.assertEqual(resp.header("X-Trace"), upstream)
        self.assertIsNone(resp.header("X-Trace-Options-Response"))
        self.assert_untraced(resp)

    def test_trigger_trace_signatures(self):
        now = int(time.time())
        fresh = "trigger-trace;ts=%d;custom-order=42" % now
        stale = "trigger-trace;ts=%d" % (now - 301)
        cases = [
            # name, options, signature, response header, traced
            ("signed", fresh, stack.sign_options(fresh), "auth=ok;trigger-trace=ok", True),
            ("wrong key", fresh, stack.sign_options(fresh, "some-other-key"), "auth=bad-signature", False),
            ("stale", stale, stack.sign_options(stale), "auth=bad-timestamp", False),
            ("unsigned", "trigger-trace", None, "trigger-trace=ok", True),
            ("ignored keys", "trigger-trace;foo;trigger-trace=1", None, "trigger-trace=ok;ignored=foo,trigger-trace", True),
            ("no trigger", "custom-a=1", None, "trigger-trace=not-requested", True),
        ]
        for name, options, signature, answer, traced in cases:
            with self.subTest(name):
                headers = {"X-Trace-Options": options}
                if signature:
                    headers["X-Trace-Options-Signature"] = signature
                resp = self.get("/shop/trigger", headers)
                self.assertEqual(resp.headers.get("x-trace-options-response"), [answer])
                if not traced:
                    self.assert_untraced(resp)
                    continue
                entry, _ = self.traced(resp)
                if "trigger-trace=ok" in answer:
                    self.assertIs(entry["TriggeredTrace"], True)
                    self.assertEqual((entry["SampleSource"], entry["SampleRate"]), (0, 0))
                else:
                    self.assertNotIn("TriggeredTrace", entry)
        entry, _ = self.traced(self.get("/shop/trigger", {"X-Trace-Options": fresh,
                                                          "X-Trace-Options-Signature": stack.sign_options(fresh)}))
        self.assertEqual(entry["custom-order"], "42")

    def test_transaction_settings_file(self):
        for path, traced in [
            ("/shop/style.css", False),
            ("/shop/app.js", False),
            ("/shop/style.css?v=2", True),  # the query is part of the extension text
            ("/shop/page", True),
            ("/admin/users", False),  # the directory switches tracing off ...
            ("/admin/reports/daily", True),  # ... and a rule switches it on
        ]:
            with self.subTest(path):
                resp = self.get(path)
                if traced:
                    self.traced(resp)
                else:
                    self.assert_untraced(resp)

    def test_per_directory_service_key(self):
        # Alternate, so that each worker serves both and a per-directory value
        # that outlived its request would show.
        for _ in range(3):
            for path, service in [
                ("/svc-value/a", "per-dir-value"),
                ("/shop/b", None),  # same service name as php.ini: no "SN"
                ("/svc-admin/c", "per-dir-admin"),
            ]:
                with self.subTest(path):
                    entry, exit_event = self.traced(self.get(path))
                    self.assertEqual(entry.get("SN"), service)
                    self.assertEqual(exit_event.get("SN"), service)

    def test_each_worker_writes_its_own_event_file(self):
        responses = [self.get("/shop/worker/%d" % i) for i in range(12)]
        worker_pids = {r.json()["pid"] for r in responses}
        self.assertEqual(len(worker_pids), STACK.workers)
        for resp in responses:
            self.traced(resp)
        events = STACK.events(DUMP)
        for resp in responses:
            pid = resp.json()["pid"]
            self.assertIn(resp.header("X-Trace"), [e["X-Trace"] for e in events.get(pid, [])],
                          "the exit event is in the file of the worker that served it")
        master = events[STACK.master_pid()]
        self.assertEqual([e.get("Label") for e in master], ["single"], "the master sends only the start-up event")
        self.assertIs(master[0]["__Init"], True)
        self.assertEqual(master[0]["PHP.SAPI.Version"], "fpm-fcgi")

    def test_hostile_headers_are_survived_quietly(self):
        items = []
        i = 0
        # nginx passes at most 64 KB of FastCGI parameters in all.
        while len(";".join(items)) < 50000:
            items += ["custom-k%d=v%d" % (i % 300, i), "", "junk%d" % i, "=%d" % i]
            i += 1
        options = ";".join(items)
        resp = self.get("/shop/hostile", {
            "X-Trace": b"\x01\x80" * 5120,
            "X-Trace-Options": options + ";trigger-trace",
        })
        answer = resp.header("X-Trace-Options-Response")
        self.assertTrue(answer.startswith("trigger-trace=ok;ignored=junk0,junk1,"), answer[:80])
        self.assertLess(len(answer), 1100, "the ignored list is bounded")
        entry, _ = self.traced(resp)
        self.assertEqual(len([k for k in entry if k.startswith("custom-")]), 300)
        # The workers are alive and logged nothing about it.
        self.traced(self.get("/shop/after-hostile"))
        for log in ("php-errors.log", "nginx-error.log"):
            self.assertEqual(STACK.log(log), "", log)
        self.assertNotRegex(STACK.log("php-fpm.log"), r"WARNING|exited on signal")

    def test_error_status_reaches_the_exit_event(self):
        _, exit_event = self.traced(STACK.request("/shop/fail?status=503"))
        self.assertEqual(exit_event["Status"], 503)


if __name__ == "__main__":
    unittest.main(verbosity=2)
