#!/usr/bin/python3
"""Two services under one trace: service A calls service B over HTTP (curl,
curl_multi, file_get_contents), both behind the same nginx + php-fpm on
loopback ports. B continues A's trace, A's outgoing spans end with an edge to
B's exit event, and an untraced A still hands its context on.

Needs CORVATIDE_EXT and CORVATIDE_DUMP; ctest sets both.
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import stack  # noqa: E402

TRACEPARENT = re.compile(r"^00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]$")
task = stack.xtrace_task
op = stack.xtrace_op

STACK = None
DUMP = None


def setUpModule():
    global STACK, DUMP
    DUMP = stack.built_file("CORVATIDE_DUMP")
    # Three workers: A waits for B while a third serves anything else.
    STACK = stack.Stack(extension=stack.built_file("CORVATIDE_EXT"), reporter="file", ini="extension = curl",
                        workers=3, env=stack.WIDE_OPEN_BUCKETS)
    STACK.start()


def tearDownModule():
    if STACK:
        STACK.stop()
        if sys.exc_info()[0] is None:
            STACK.cleanup()


class TwoServicesTest(unittest.TestCase):
    def call_a(self, mode, headers=None):
        resp = STACK.request("/service-a/" + mode, headers)
        self.assertEqual(resp.status, 200, resp.body)
        answers = resp.json()
        self.assertTrue(answers, STACK.log("php-errors.log"))
        return resp.header("X-Trace"), answers

    def events_of(self, xtrace):
        STACK.wait_for_event(DUMP, xtrace)
        return [e for e in STACK.all_events(DUMP) if task(e.get("X-Trace", "")) == task(xtrace)]

    def test_b_continues_a_and_a_edges_to_b(self):
        for mode, layer, calls in (("curl", "cURL", 1), ("multi", "cURL", 2), ("stream", "php_http", 1)):
            with self.subTest(mode=mode):
                a_xtrace, answers = self.call_a(mode)
                self.assertTrue(a_xtrace.endswith("01"))
                self.assertEqual(len(answers), calls)
                events = self.events_of(a_xtrace)
                spans = [e for e in events if e.get("Layer") == layer]
                self.assertEqual(len(spans), 2 * calls, events)
                # B's requests: the trace's other request exit events.
                b_exits = [e for e in events if e.get("Layer") == "PHP" and e["Label"] == "exit"
                           and e["X-Trace"] != a_xtrace]
                self.assertEqual(len(b_exits), calls, events)
                for answer in answers:
                    # B got A's trace: X-Trace and a traceparent of the same ids.
                    self.assertEqual(task(answer["x-trace"]), task(a_xtrace))
                    self.assertRegex(answer["traceparent"], TRACEPARENT)
                    self.assertEqual(answer["traceparent"][3:35], task(a_xtrace)[:32].lower())
                    self.assertEqual(answer["traceparent"][36:52], op(answer["x-trace"]).lower())
                    self.assertTrue(answer["tracestate"].startswith("corvatide=" + op(answer["x-trace"]).lower()))
                # Each of A's exit events names the exit event of the B request it called.
                b_exit_ops = {op(e["X-Trace"]) for e in b_exits}
                a_exits = [e for e in spans if e["Label"] == "exit"]
                edges = set()
                for event in a_exits:
                    self.assertIn(event.get("HTTPStatus"), (200,))
                    edges |= set(self.edges_of(event)) & b_exit_ops
                self.assertEqual(edges, b_exit_ops)

    def test_a_calling_itself(self):
        a_xtrace, answers = self.call_a("self")
        self.assertEqual(task(answers[0]["x-trace"]), task(a_xtrace))
        events = self.events_of(a_xtrace)
        requests = [e for e in events if e.get("Layer") == "PHP" and e["Label"] == "entry"]
        self.assertEqual(sorted(e["URL"] for e in requests), ["/one", "/service-a/curl", "/service-a/self"])
        self.assertEqual(len([e for e in events if e.get("Layer") == "cURL"]), 4)

    def edges_of(self, event):
        # An event may carry several edges; the dump keeps them all in its
        # raw lines, decoded JSON only the last.
        for path in STACK.event_files().values():
            out = subprocess.run([DUMP, path], check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                if event["X-Trace"] in line:
                    return re.findall(r'"Edge":"([0-9A-F]+)"', line)
        return []

    def test_untraced_a_still_propagates(self):
        unsampled = "2B" + os.urandom(28).hex().upper() + "00"
        for mode in ("curl", "multi", "stream"):
            with self.subTest(mode=mode):
                a_xtrace, answers = self.call_a(mode, {"X-Trace": unsampled})
                self.assertEqual(task(a_xtrace), task(unsampled))
                for answer in answers:
                    self.assertEqual(task(answer["x-trace"]), task(unsampled))
                    self.assertTrue(answer["x-trace"].endswith("00"))
                    self.assertTrue(answer["traceparent"].endswith("-00"))

    def test_w3c_caller_is_continued_across_both(self):
        trace_id = os.urandom(16).hex()
        parent = "00-%s-%s-01" % (trace_id, os.urandom(8).hex())
        a_xtrace, answers = self.call_a("curl", {"traceparent": parent, "tracestate": "rojo=00f067aa0ba902b7"})
        self.assertEqual(task(a_xtrace), trace_id.upper() + "00000000")
        self.assertEqual(answers[0]["traceparent"][3:35], trace_id)
        self.assertRegex(answers[0]["tracestate"], r"^corvatide=[0-9a-f]{16}-01,rojo=00f067aa0ba902b7$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
