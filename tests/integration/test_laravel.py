#!/usr/bin/python3
"""A real Laravel 8 application (tests/laravel_app, Debian's framework) under
nginx + php-fpm with opcache and its tracing JIT, and as `php artisan`: the
span tree of each page, transaction names, SQL and cache spans, the
exception event, artisan commands and a queue worker with one trace per job.
One worker serves every request, traced and untraced ones alternating, and
each page must answer as it does without the extension.

Needs CORVATIDE_EXT and CORVATIDE_DUMP (ctest sets both); starts a private
Redis for the application's redis cache store.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import laravel_app  # noqa: E402
import servers  # noqa: E402
import stack  # noqa: E402

EXTENSION = os.environ.get("CORVATIDE_EXT", "")
DUMP = os.environ.get("CORVATIDE_DUMP", "")

# Path -> (status, transaction name) of the pages the tests request.
PAGES = {
    "/": (200, "orders.index"),
    "/orders/2": (200, "App\\Http\\Controllers\\OrderController.show"),
    "/ping/hello": (200, "ping/{word}"),
    "/fail": (500, "orders.fail"),
}
# Pages whose answer is not a 200, besides those of PAGES.
STATUS = {"/?refuse=1": 403, "/exhaust": 500}
# What of a page's answer changes from one request to the next.
VOLATILE = re.compile(rb"visit \d+")

RUN_DIR = REDIS = STACK = None


def setUpModule():
    global RUN_DIR, REDIS, STACK
    for path, what in ((EXTENSION, "CORVATIDE_EXT"), (DUMP, "CORVATIDE_DUMP")):
        if not os.path.isfile(path):
            raise RuntimeError("%s must name the built file (ctest sets it)" % what)
    RUN_DIR = tempfile.mkdtemp(prefix="corvatide-laravel-")
    try:
        laravel_app.prepare(RUN_DIR)
        REDIS = servers.Redis().start()
        STACK = laravel_app.laravel_stack(RUN_DIR, EXTENSION, redis=REDIS, reporter="file",
                                          env=stack.WIDE_OPEN_BUCKETS, workers=1,
                                          run_dir=os.path.join(RUN_DIR, "fpm"))
        os.makedirs(STACK.run_dir)
        STACK.start()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    if STACK:
        STACK.stop()
    if REDIS:
        REDIS.stop()
    if RUN_DIR and sys.exc_info()[0] is None:
        shutil.rmtree(RUN_DIR, ignore_errors=True)


def caller(flags):
    return "2B" + os.urandom(28).hex().upper() + flags


def events_of(events, xtrace):
    task = xtrace[2:42]
    return [e for e in events if e.get("X-Trace", "")[2:42] == task]


def laravel_errors(span):
    return [e for _, s in span.walk() for e in s.events if e.get("Layer") == "laravel" and e.get("Label") == "error"]


class LaravelPagesTest(unittest.TestCase):
    traces = {}  # path -> (response, root span) of a traced request

    def request(self, path, traced):
        """One request with a sampled or unsampled caller; (response, X-Trace answered)."""
        resp = STACK.request(path, {"X-Trace": caller("01" if traced else "00")})
        self.assertEqual(resp.status, STATUS.get(path, PAGES.get(path, (200,))[0]), resp.body[:3000])
        xtrace = resp.header("X-Trace") or ""
        self.assertTrue(xtrace.endswith("01" if traced else "00"), "%s: X-Trace %s" % (path, xtrace))
        return resp, xtrace

    def tree(self, path):
        """The span tree of a traced request of `path`, requested once per suite."""
        if path not in self.traces:
            resp, xtrace = self.request(path, True)
            STACK.wait_for_event(DUMP, xtrace)
            try:
                root = laravel_app.span_tree(events_of(STACK.all_events(DUMP), xtrace))
            except ValueError as e:
                self.fail("%s: %s" % (path, e))
            self.traces[path] = (resp, root)
        return self.traces[path][1]

    def test_pages_traced_and_untraced_alternating(self):
        # One worker, opcache and its JIT: three rounds of every page, traced
        # and untraced in turn, so the JIT compiles the framework in both.
        answers = {}
        untraced, main_pages = [], []
        for _ in range(3):
            for path in PAGES:
                for traced in (True, False):
                    resp, xtrace = self.request(path, traced)
                    answers.setdefault(path, set()).add(VOLATILE.sub(b"", resp.body))
                    if not traced:
                        untraced.append(xtrace)
                    elif path == "/":
                        main_pages.append(xtrace)
        for path, bodies in answers.items():
            self.assertEqual(len(bodies), 1, "%s answered differently when traced" % path)
        self.assertIn(b"3 orders, 9 items of 3 kinds (EUR)", answers["/"].pop())
        self.assertEqual(self.request("/opcache", False)[0].json(), {"enabled": True, "jit": True})
        # A last traced request: the events of those before it are written.
        STACK.wait_for_event(DUMP, self.request("/ping/last", True)[1])
        events = STACK.all_events(DUMP)
        for xtrace in untraced:
            self.assertEqual(events_of(events, xtrace), [], "an untraced request sent events")
        # The hooks fire as well in the last round, from compiled code.
        for xtrace in main_pages:
            root = laravel_app.span_tree(events_of(events, xtrace))
            self.assertEqual(len(root.find("laravel_controller_execute")), 1)
            self.assertEqual(len(root.find("laravel_sql")), len(root.find("php_pdo")))
        with open(os.path.join(RUN_DIR, "storage/logs/laravel.log")) as log:
            self.assertIn("stock ledger is locked", log.read(), "the handler reported the exception")

    def test_database_and_redis_spans_inside_the_request(self):
        root = self.tree("/")
        self.assertEqual(root.layer, "PHP")
        self.assertGreaterEqual(len(root.find("php_pdo")), 4, "Eloquent, the query builder, the raw query")
        self.assertTrue(root.find("phpredis"), "the redis cache store's calls")

    def test_span_tree_of_the_main_page(self):
        root = self.tree("/")
        phases = [s.layer for s in root.children if s.layer.startswith("laravel")]
        self.assertEqual(phases, ["laravel_autoload", "laravel_bootstrap", "laravel_handle", "laravel_respond",
                                  "laravel_terminate"])
        bootstrap, = root.find("laravel_bootstrap")
        self.assertEqual(bootstrap.exit.get("LaravelVersion"), "8")
        self.assertEqual(bootstrap.exit.get("LaravelRequestType"), "Http")
        providers = {s.get("ServiceProvider") for s in bootstrap.find("laravel_service_provider_register")}
        self.assertIn("App\\Providers\\AppServiceProvider", providers)
        booted = {s.get("ServiceProvider") for s in bootstrap.find("laravel_service_provider_boot")}
        self.assertIn("App\\Providers\\RouteServiceProvider", booted)

        handle, = root.find("laravel_handle")
        before = [s.get("Middleware") for s in handle.find("laravel_middleware_before")]
        after = [s.get("Middleware") for s in handle.find("laravel_middleware_after")]
        for middleware in ("App\\Http\\Middleware\\StampResponse", "App\\Http\\Middleware\\AuditTrail"):
            self.assertIn(middleware, before)
            self.assertIn(middleware, after)
        controller, = handle.find("laravel_controller_execute")
        self.assertEqual(controller.get("Controller"), "App\\Http\\Controllers\\OrderController")
        self.assertEqual(controller.get("Action"), "index")
        # The action's work nests inside the controller span.
        inside = {s.layer for _, s in controller.walk()}
        for layer in ("laravel_sql", "laravel_cache", "laravel_view_render", "laravel_event_listener"):
            self.assertIn(layer, inside)
        listeners = {(s.get("Listener"), s.get("Queued")) for s in controller.find("laravel_event_listener")}
        self.assertEqual(listeners, {("App\\Listeners\\SendReceipt", 0), ("App\\Listeners\\UpdateStock", 1)})
        self.assertEqual(controller.find("laravel_view_render")[0].get("View"), "orders")
        terminate, = root.find("laravel_terminate")
        self.assertEqual([s.get("Middleware") for s in terminate.find("laravel_middleware_terminate")],
                         ["App\\Http\\Middleware\\AuditTrail"])
        self.assertEqual(laravel_errors(root), [], "every span of a normal page is closed by its hooks")

    def test_transaction_names(self):
        for path, (_, name) in PAGES.items():
            with self.subTest(path=path):
                self.assertEqual(self.tree(path).exit.get("TransactionName"), name)

    def test_sql_and_cache_keys(self):
        root = self.tree("/")
        queries = [laravel_app.text_value(s.get("Query")) for s in root.find("laravel_sql")]
        eloquent = [q for q in queries if q.startswith("select * from ") and "> ? order by" in q]
        self.assertEqual(len(eloquent), 1, queries)
        raw = [q for q in queries if "count(distinct item)" in q]
        self.assertEqual(raw, ["select count(distinct item) as n from orders where item <> '?'"], "sanitized")
        for span in root.find("laravel_sql"):
            self.assertEqual(span.get("Flavor"), "sqlite")
            self.assertTrue(span.get("Database", "").endswith("shop.sqlite"))
        cache = {(s.get("KVOp"), s.get("KVKey")) for s in root.find("laravel_cache")}
        for expected in (("get", "orders:visits"), ("put", "orders:visits"), ("put", "orders:total"),
                         ("put", "orders:latest"), ("get", "orders:latest")):
            self.assertIn(expected, cache)

    def test_cache_flavors_and_hosts(self):
        stores = {(s.get("KVKey"), s.get("Flavor"), s.get("RemoteHost")) for s in self.tree("/").find("laravel_cache")}
        self.assertEqual(stores, {("orders:visits", "file", "127.0.0.1"), ("orders:total", "array", "127.0.0.1"),
                                  ("receipt:3", "array", "127.0.0.1"), ("audit:last", "array", "127.0.0.1"),
                                  ("orders:latest", "redis", REDIS.host)})

    def test_json_response_is_sent_in_a_span(self):
        self.assertEqual(len(self.tree("/ping/hello").find("laravel_respond")), 1)

    def test_exception_event(self):
        errors = laravel_errors(self.tree("/fail"))
        self.assertEqual([e.get("ErrorClass") for e in errors], ["RuntimeException"])
        self.assertRegex(errors[0]["ErrorMsg"], r"^exception 'RuntimeException' with message 'the stock ledger is "
                         r"locked' in .*OrderController\.php:\d+$")

    def test_exit_in_the_action(self):
        # exit() unwinds the frames, each hook sees its call end: no span is
        # left open, nothing after the action runs.
        root = self.tree("/halt")
        self.assertEqual(len(root.find("laravel_controller_execute")), 1)
        self.assertEqual(root.find("laravel_respond"), [])
        self.assertEqual(laravel_errors(root), [])

    def test_spans_left_open_by_a_fatal_error(self):
        # Out of memory in the action: the spans around it never end; the
        # request's end closes each with a report.
        root = self.tree("/exhaust")
        unclosed = [e["ErrorMsg"] for e in laravel_errors(root) if e.get("ErrorClass") == "CvDebugLaravel"]
        self.assertIn("Unclosed span 'laravel_controller_execute'", unclosed)
        self.assertIn("Unclosed span 'laravel_handle'", unclosed)

    def test_middleware_that_does_not_pass_on(self):
        root = self.tree("/?refuse=1")
        self.assertEqual(root.find("laravel_controller_execute"), [])
        audit = [s for s in root.find("laravel_middleware_before") if s.get("Middleware").endswith("AuditTrail")]
        self.assertEqual(len(audit), 1)
        self.assertEqual(laravel_errors(root), [])


class LaravelArtisanTest(unittest.TestCase):
    def artisan(self, *args):
        """Runs an artisan command with the extension and the file reporter;
        the traces it wrote, as root spans in the order they began."""
        folder = tempfile.mkdtemp(prefix="trace-", dir=RUN_DIR)
        path = os.path.join(folder, "trace")
        env = dict(stack.WIDE_OPEN_BUCKETS, CORVATIDE_REPORTER="file", CORVATIDE_COLLECTOR=path,
                   CORVATIDE_SERVICE_KEY=stack.SERVICE_TOKEN + ":artisan")
        result = laravel_app.artisan(RUN_DIR, args, extension=EXTENSION, env=env)
        events = []
        for name in sorted(os.listdir(folder)):
            out = subprocess.run([DUMP, os.path.join(folder, name)], check=True, capture_output=True, text=True)
            # Leave out the process's status event (a trace of its own).
            events += [e for e in map(json.loads, filter(None, out.stdout.splitlines())) if "__Init" not in e]
        tasks = []
        for event in events:
            task = event.get("X-Trace", "")[2:42]
            if task and task not in tasks:
                tasks.append(task)
        roots = []
        for task in tasks:
            try:
                roots.append(laravel_app.span_tree([e for e in events if e.get("X-Trace", "")[2:42] == task]))
            except ValueError as e:
                self.fail("artisan %s: %s" % (" ".join(args), e))
        return result, roots

    def test_command(self):
        result, roots = self.artisan("shop:report")
        self.assertIn("teapot 2", result.stdout)
        self.assertEqual(len(roots), 1)
        root = roots[0]
        self.assertEqual(root.exit.get("TransactionName"), "artisan-shop:report")
        bootstrap, = root.find("laravel_bootstrap")
        self.assertEqual(bootstrap.exit.get("LaravelRequestType"), "Console")
        self.assertTrue(root.find("laravel_sql"))

    def test_queue_worker_one_trace_per_job(self):
        resp = STACK.request("/queue", {"X-Trace": caller("00")})
        self.assertEqual(resp.status, 200, resp.body[:2000])
        queued = resp.json()["queued"]
        self.assertGreaterEqual(queued, 2)
        result, roots = self.artisan("queue:work", "database", "--max-jobs=%d" % queued, "--stop-when-empty")
        self.assertEqual(result.stdout.count("Processed:"), queued, result.stdout)
        jobs = [r for r in roots if r.find("laravel_event_listener")]
        self.assertEqual(len(jobs), queued, "one trace per job")
        for job in jobs:
            listener, = job.find("laravel_event_listener")
            self.assertEqual((listener.get("Listener"), listener.get("Queued")), ("App\\Listeners\\UpdateStock", 1))
            self.assertTrue(job.find("laravel_sql"), "the job's queries are in the job's trace")


if __name__ == "__main__":
    unittest.main()
