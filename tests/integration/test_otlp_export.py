#!/usr/bin/python3
"""The local collector's OTLP export against a test OTLP receiver
(tests/support/otlp_receiver.py): span trees, both encodings, gzip, headers,
the backend's answers, and a slow or absent backend. Then end to end: nginx +
php-fpm with the "ssl" reporter to the collector, whose spans reach the
receiver.

Needs CORVATIDE_EXT, CORVATIDE_COLLECTOR_BIN and CORVATIDE_EVENT_FEED
(corvatide-event-feed); ctest sets them. Everything listens on loopback.
"""

import gzip
import http.client
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import otlp_receiver  # noqa: E402
import stack  # noqa: E402
from test_collector_metrics import Collector, poll, sampled  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
COLLECTOR_BIN = os.environ.get("CORVATIDE_COLLECTOR_BIN", "")
EVENT_FEED = os.environ.get("CORVATIDE_EVENT_FEED", "")
SERVER, CLIENT = 2, 3
STATUS_ERROR = 2


def feed(collector, tasks, *args):
    """Posts `tasks` synthetic request traces; returns (summary, task lines)."""
    out = subprocess.run([EVENT_FEED, "--port", str(collector.port), "--tasks", str(tasks), "--print-tasks"]
                         + list(args), check=True, capture_output=True, text=True, timeout=120).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    return lines[-1], lines[:-1]


def status(collector):
    """The export's counters (written every second and at exit)."""
    with open(os.path.join(collector.out, "otlp-status.json")) as f:
        return json.load(f)


class ExportTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path, what in ((EXTENSION, "CORVATIDE_EXT"), (COLLECTOR_BIN, "CORVATIDE_COLLECTOR_BIN"),
                           (EVENT_FEED, "CORVATIDE_EVENT_FEED")):
            if not os.path.isfile(path):
                raise RuntimeError("%s must name the built file (ctest sets it)" % what)

    def setUp(self):
        self.receiver = otlp_receiver.Receiver()
        self.collectors = []
        self.stack = None

    def tearDown(self):
        if self.stack:
            self.stack.stop()
            self.stack.cleanup()
        for c in self.collectors:
            c.stop()
            if not os.environ.get("CORVATIDE_KEEP"):
                c.cleanup()
        self.receiver.close()

    def collector(self, args=(), env=None):
        c = Collector(1000000, args=list(args), env=env)
        self.collectors.append(c)
        return c

    def spans_of(self, trace_id, count, timeout=15):
        return poll("%d spans of trace %s" % (count, trace_id), lambda: (lambda found: found if len(found) >= count
                                                                         else None)(
            [s for s in self.receiver.spans() if s["traceId"] == trace_id]), timeout=timeout)

    def assert_feed_trees(self, tasks, children=2, service="corvatide"):
        """The spans of each fed task: the request span (server, no parent)
        around its database spans (client), with the feeder's ids."""
        for i, task in enumerate(tasks):
            trace_id = task["task"][:32].lower()
            spans = self.spans_of(trace_id, children + 1)
            self.assertEqual(len(spans), children + 1, spans)
            root = [s for s in spans if s["spanId"] == task["root"].lower()]
            self.assertEqual(len(root), 1)
            root = root[0]
            self.assertEqual((root["name"], root["kind"], root["parentSpanId"]), ("PHP", SERVER, ""))
            self.assertEqual(root["attributes"]["xtrace.task_id"], task["task"])
            self.assertEqual(root["attributes"]["URL"], "/feed/%d" % i)
            self.assertEqual(root["attributes"]["Controller"], "Feed")  # from the info event
            self.assertEqual(root["status"], STATUS_ERROR if i % 10 == 9 else 0)
            self.assertEqual(root["resource"], {"service.name": service, "host.name": "feed-host"})
            kids = sorted((s for s in spans if s is not root), key=lambda s: s["start"])
            self.assertEqual([s["spanId"] for s in kids], [c.lower() for c in task["children"]])
            for n, kid in enumerate(kids):
                self.assertEqual((kid["name"], kid["kind"], kid["parentSpanId"]), ("php_pdo", CLIENT, root["spanId"]))
                self.assertEqual(kid["attributes"]["Query"], "SELECT %d" % n)
                self.assertEqual(kid["end"] - kid["start"], 100000)  # the feeder's 100 us
                self.assertTrue(root["start"] < kid["start"] < kid["end"] < root["end"])


class ExportTest(ExportTestCase):
    def test_protobuf_export_keeps_the_trees(self):
        c = self.collector(["--otlp-endpoint", self.receiver.url])
        _, tasks = feed(c, 10)
        self.assert_feed_trees(tasks)
        requests = self.receiver.requests
        self.assertTrue(all(r["path"] == "/v1/traces" and r["content_type"] == "application/x-protobuf"
                            and "error" not in r for r in requests), requests)
        # Batches on one kept-alive connection.
        self.assertEqual(len({r["client_port"] for r in requests}), 1)
        # protoc reads the same bytes the same way.
        decoded = otlp_receiver.protoc_decode(requests[0]["body"])
        for span in requests[0]["spans"]:
            self.assertIn('name: "%s"' % span["name"], decoded)
            self.assertIn("start_time_unix_nano: %d" % span["start"], decoded)
        self.assertIn("kind: SPAN_KIND_SERVER", decoded)
        self.assertIn("kind: SPAN_KIND_CLIENT", decoded)
        self.assertIn("code: STATUS_CODE_ERROR", decoded)
        # The receiver also takes chunked, compressed bodies.
        conn = http.client.HTTPConnection("127.0.0.1", self.receiver.port, timeout=10)
        conn.putrequest("POST", "/v1/traces")
        conn.putheader("Content-Type", "application/x-protobuf")
        conn.putheader("Content-Encoding", "gzip")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        packed = gzip.compress(requests[0]["body"])
        for at in range(0, len(packed), 100):
            piece = packed[at:at + 100]
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.send(b"0\r\n\r\n")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.assertTrue(self.receiver.requests[-1]["chunked"])
        self.assertEqual(self.receiver.requests[-1]["spans"], requests[0]["spans"])
        st = poll("the status file", lambda: (lambda s: s if s["spansExported"] == 30 else None)(status(c)))
        self.assertEqual((st["spans"], st["eventsReceived"], st["spansDropped"], st["openTasks"]), (30, 70, 0, 0))

    def test_json_gzip_and_headers_from_the_environment(self):
        c = self.collector(env={"OTEL_EXPORTER_OTLP_ENDPOINT": self.receiver.url,
                                "OTEL_EXPORTER_OTLP_PROTOCOL": "http/json",
                                "OTEL_EXPORTER_OTLP_COMPRESSION": "gzip",
                                "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer%20t0ken,x-tenant=a",
                                "OTEL_SERVICE_NAME": "shop"})
        _, tasks = feed(c, 3, "--children", "1")
        self.assert_feed_trees(tasks, children=1, service="shop")
        for r in self.receiver.requests:
            self.assertEqual(r["content_type"], "application/json")
            self.assertTrue(r["gzip"])
            self.assertEqual(r["headers"]["Authorization"], "Bearer t0ken")
            self.assertEqual(r["headers"]["x-tenant"], "a")
        # OTLP JSON: hex ids, integer enums, 64-bit integers as strings.
        text = self.receiver.requests[0]["body"].decode()
        self.assertRegex(text, r'"traceId":"[0-9a-f]{32}"')
        self.assertRegex(text, r'"kind":2[,}]')
        self.assertRegex(text, r'"startTimeUnixNano":"\d+"')
        self.assertIn('"intValue":"200"', text)

    def test_answers_retries_and_give_ups(self):
        c = self.collector(["--otlp-endpoint", self.receiver.url])
        lines = lambda: c.lines("otlp.jsonl")  # noqa: E731
        # Retried: 503, 429 (after its Retry-After), a dropped connection
        # (curl itself tries a kept-alive connection that died once more, on
        # a fresh one: that one is dropped too).
        self.receiver.add_script(503, (429, "1"), "drop", "drop")
        _, tasks = feed(c, 1, "--children", "0")
        self.assert_feed_trees(tasks, children=0)
        self.assertEqual([r["answer"] for r in self.receiver.requests], [503, (429, "1"), "drop", "drop", "ok"])
        gap = self.receiver.requests[2]["time"] - self.receiver.requests[1]["time"]
        self.assertGreaterEqual(gap, 0.95)
        logged = poll("4 lines", lambda: lines() if len(lines()) >= 4 else None)
        self.assertEqual([(l["outcome"], l["status"]) for l in logged],
                         [("retry", 503), ("retry", 429), ("retry", 0), ("ok", 200)])

        # Not retried: any other 4xx.
        self.receiver.add_script(400)
        feed(c, 1, "--children", "0")
        failed = poll("a failed request", lambda: [l for l in lines() if l["outcome"] == "failed"])
        self.assertEqual((failed[0]["status"], failed[0]["attempt"], failed[0]["detail"]),
                         (400, 1, "scripted answer"))
        time.sleep(1.0)
        self.assertEqual(len(self.receiver.requests), 6)

        # Partial success: logged and counted.
        self.receiver.add_script(("partial", 1, "one span too many"))
        feed(c, 1, "--children", "1")
        partial = poll("a partial success", lambda: [l for l in lines() if l["outcome"] == "partial"])
        self.assertEqual((partial[0]["rejected"], partial[0]["detail"]), (1, "one span too many"))
        c.stop()
        with open(os.path.join(c.dir, "collector.out")) as f:
            self.assertIn("partial success: 1 of 2 spans rejected: one span too many", f.read())
        st = status(c)
        self.assertEqual((st["spansExported"], st["spansFailed"], st["spansRejected"], st["retries"]), (2, 1, 1, 3))

    def test_spans_without_exit_time_out_as_incomplete(self):
        c = self.collector(["--otlp-endpoint", self.receiver.url, "--otlp-span-timeout", "1"])
        _, tasks = feed(c, 1, "--children", "1", "--no-root-exit")
        trace_id = tasks[0]["task"][:32].lower()
        child = self.spans_of(trace_id, 1)[0]
        self.assertNotIn("corvatide.incomplete", child["attributes"])
        root = [s for s in self.spans_of(trace_id, 2) if s["spanId"] == tasks[0]["root"].lower()][0]
        self.assertTrue(root["attributes"]["corvatide.incomplete"])
        self.assertEqual(root["attributes"]["Controller"], "Feed")
        # It ends with the task's last event (the info event, 5 us after the child's exit).
        self.assertEqual(root["end"], child["end"] + 5000)
        self.assertEqual(status(c)["openTasks"], 0)

    def test_slow_or_absent_backend_never_delays_acceptance(self):
        # Acceptance with an answering backend, as the yardstick.
        quick = self.collector(["--otlp-endpoint", self.receiver.url])
        baseline, _ = feed(quick, 300, "--batch", "50")
        quick.stop()

        closed_port = stack.free_ports(1)[0]
        for backend, script in (("slow", [("slow", 3)] * 20), ("absent", [])):
            with self.subTest(backend=backend):
                self.receiver.add_script(*script)
                url = self.receiver.url if backend == "slow" else "http://127.0.0.1:%d" % closed_port
                c = self.collector(["--otlp-endpoint", url, "--otlp-queue-size", "200"],
                                   env={"OTEL_EXPORTER_OTLP_TIMEOUT": "1000"})
                summary, _ = feed(c, 300, "--batch", "50")
                # Every event stored, each call answered about as fast as with
                # a quick backend.
                self.assertEqual(len(c.lines("events.jsonl")), summary["events"])
                self.assertLess(summary["max_call_ms"], max(250, 5 * baseline["max_call_ms"]), (summary, baseline))
                started = time.monotonic()
                c.stop()
                self.assertLess(time.monotonic() - started, 8)
                st = status(c)
                self.assertGreater(st["spansDropped"], 0, st)
                self.assertEqual(st["spans"], 900)
                self.assertEqual(st["spans"], st["spansExported"] + st["spansDropped"] + st["spansFailed"], st)
                if backend == "absent":
                    self.assertEqual(st["spansExported"], 0)


class EndToEndTest(ExportTestCase):
    """One receiver, collector and nginx + php-fpm stack for every case."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.receiver = otlp_receiver.Receiver()
        cls.agent_collector = Collector(1000000, args=["--otlp-endpoint", cls.receiver.url])
        ini = "extension = curl\nextension = pdo\nextension = pdo_sqlite\nopcache.enable = 1\n" \
              "opcache.jit = tracing\nopcache.jit_buffer_size = 64M\n"
        cls.stack = stack.Stack(extension=EXTENSION, reporter="ssl", env=cls.agent_collector.agent_env(), ini=ini)
        try:
            cls.stack.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        cls.agent_collector.stop()
        if not os.environ.get("CORVATIDE_KEEP"):
            cls.stack.cleanup()
            cls.agent_collector.cleanup()
        cls.receiver.close()

    def setUp(self):
        pass

    def tearDown(self):
        pass

    def events_of(self, xtrace, requests):
        """The stored events of `xtrace`'s task, once `requests` request
        exits are among them."""
        def probe():
            events = [e for e in self.agent_collector.documents("events.jsonl")
                      if e.get("X-Trace", "")[2:42] == xtrace[2:42]]
            done = [e for e in events if e["Label"] == "exit" and e.get("Layer") == "PHP"]
            return events if len(done) >= requests else None
        return poll("%d request exits of %s" % (requests, xtrace), probe)

    def test_request_span_tree(self):
        c = self.agent_collector
        resp = poll("a sampled request", lambda: (lambda r: r if sampled(r) else None)(
            self.stack.request("/db_loop?n=3")))
        self.assertEqual(resp.status, 200)
        xtrace = resp.header("X-Trace")
        trace_id = xtrace[2:34].lower()
        events = poll("the request's exit event", lambda: (lambda evs: evs if any(
            e.get("X-Trace") == xtrace for e in evs) else None)(
            [e for e in c.documents("events.jsonl") if e.get("X-Trace", "")[2:42] == xtrace[2:42]]))
        entries = [e for e in events if e["Label"] == "entry"]
        exits = {e["X-Trace"][42:58]: e for e in events if e["Label"] == "exit"}
        spans = self.spans_of(trace_id, len(entries))
        self.assertEqual(len(spans), len(entries))
        by_id = {s["spanId"]: s for s in spans}

        root = [s for s in spans if s["parentSpanId"] == ""]
        self.assertEqual(len(root), 1, spans)
        root = root[0]
        self.assertEqual(root["kind"], SERVER)
        self.assertEqual(root["attributes"]["URL"], "/db_loop?n=3")
        self.assertEqual(root["attributes"]["Status"], 200)
        self.assertEqual(root["attributes"]["xtrace.task_id"], xtrace[2:42])
        # The request's exit is the event the response names.
        self.assertEqual(root["end"], exits[xtrace[42:58]]["Timestamp_u"] * 1000)

        database = [s for s in spans if s["name"] == "php_pdo"]
        self.assertGreaterEqual(len(database), 3, spans)
        for entry in entries:
            span = by_id[entry["X-Trace"][42:58].lower()]
            self.assertEqual(span["start"], entry["Timestamp_u"] * 1000)
            self.assertEqual(span["name"], entry["Layer"])
            if span is root:
                continue
            self.assertEqual(span["parentSpanId"], root["spanId"])
            self.assertTrue(root["start"] <= span["start"] <= span["end"] <= root["end"])
        for span in database:
            self.assertEqual(span["kind"], CLIENT)
            self.assertIn("Query", span["attributes"])

        # A failing request: its server span has status ERROR.
        failing = self.stack.request("/shop/broken?status=503")
        self.assertEqual(failing.status, 503)
        spans = self.spans_of(failing.header("X-Trace")[2:34].lower(), 1)
        self.assertEqual((spans[0]["kind"], spans[0]["status"], spans[0]["attributes"]["Status"]),
                         (SERVER, STATUS_ERROR, 503))

    def test_two_services_one_trace(self):
        # Service A calls service B with curl: two php-fpm workers, each
        # sending its own events, so B's spans may reach the collector before
        # or after A's.
        def traced_call():
            resp = self.stack.request("/service-a/curl")
            answers = resp.json() if resp.status == 200 else None
            if sampled(resp) and answers and (answers[0].get("x-trace") or "").endswith("01"):
                return resp
            return None
        resp = poll("a sampled call from A to B", traced_call)
        a_xtrace = resp.header("X-Trace")
        called_with = resp.json()[0]["x-trace"]  # the context B got
        trace_id = a_xtrace[2:34].lower()
        entries = [e for e in self.events_of(a_xtrace, 2) if e["Label"] == "entry"]
        self.assertEqual(sorted(e["Layer"] for e in entries), ["PHP", "PHP", "cURL"], entries)
        spans = self.spans_of(trace_id, len(entries))
        self.assertEqual(len(spans), len(entries), spans)
        by_url = {s["attributes"].get("URL"): s for s in spans}
        a, b = by_url["/service-a/curl"], by_url["/one"]
        curl = [s for s in spans if s["name"] == "cURL"][0]

        self.assertEqual((a["kind"], a["parentSpanId"]), (SERVER, ""))
        self.assertEqual((curl["kind"], curl["parentSpanId"]), (CLIENT, a["spanId"]))
        self.assertEqual(curl["spanId"], called_with[42:58].lower())
        self.assertEqual(curl["attributes"]["HTTPStatus"], 200)
        self.assertTrue(curl["attributes"]["RemoteURL"].endswith("/one"), curl)
        # B's request: a server span whose parent is A's curl span, in
        # another process.
        self.assertEqual((b["kind"], b["parentSpanId"]), (SERVER, curl["spanId"]))
        self.assertEqual(b["attributes"]["Status"], 200)
        for span in spans:
            self.assertEqual(span["traceId"], trace_id)
            self.assertEqual(span["attributes"]["xtrace.task_id"], a_xtrace[2:42])
            self.assertNotIn("corvatide.incomplete", span["attributes"])
        self.assertTrue(a["start"] <= curl["start"] <= b["start"] <= b["end"] <= curl["end"] <= a["end"], spans)
        self.assertEqual((a["resource"]["service.name"], b["resource"]["service.name"]), ("service-a", "service-b"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
