#!/usr/bin/python3
"""What one php-fpm request costs with this extension, side by side with PHP
alone and with two peers from Debian: Pinba (php8.2-pinba, one UDP packet
per request) and Excimer (php-excimer, a sampling profiler started by an
auto_prepend_file at 10 ms). Opcache is on in every set-up.

Set-ups: absent, pinba, excimer, untraced with the null reporter, untraced
with the collector reporter ("corvatide.tracing = never"), unsampled with the
collector reporter (tracing on, the collector's sample rate 0), traced with
the UDP reporter, traced with the collector reporter (the local collector,
every request sampled). Pages: hello world, and a realistic page (50
autoloaded classes, about 20,000 user function calls, a 200-row table).

Figures, each (long series - short series) / extra requests, so start-up
cancels:
  - instructions of the worker's request thread per request, by callgrind
    with threads apart, and the difference to absent;
  - instructions of the worker's other threads (the extension's senders) per
    event sent;
  - CPU time of the whole worker (all threads) per request, without
    valgrind, the least of a few rounds in which the set-ups take turns:
    the machine's load still shows in it, the instructions do not move;
  - for the collector reporter, bytes sent to the collector per event,
    counted by a loopback proxy in front of it (TLS included).
The goals, printed last as ratios (instructions of all the worker's threads,
and CPU time): an unsampled request costs at most what Pinba adds over
absent; a traced one with the collector reporter at most 1.10x absent.
A benchmark, not a test. Run it inside a private network namespace.

Usage: bench/php_fpm_compare.py --extension build/.../corvatide.so
           --collector build/.../corvatide-collector [--requests 200]
           [--cpu-requests 2000] [--cpu-rounds 3] [--only NAME,...]
"""

import argparse
import glob
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import collector_process  # noqa: E402
import stack  # noqa: E402

SHORT_SERIES = 20
OPCACHE = """
zend_extension = opcache
opcache.enable = 1
opcache.validate_timestamps = 0
; The files were just written: cache them from the first request on.
opcache.file_update_protection = 0
"""
# Events of one traced request of either page: the entry and the exit event.
EVENTS_PER_REQUEST = 2
# The extension's request hooks, and what the event sender does per batch.
HOOKS = ("zm_activate_corvatide(", "zm_deactivate_corvatide(")
SENDER_POSTING = ("vorn_ssl_reporter::postBatch(", "vorn_ssl_reporter::getMessages(")
# What the senders do for the requests: posting events and folding each
# request's span into the transaction metrics. Their other work goes by time
# (connects, settings, metrics posts): a longer series, slower under
# valgrind, may hold one more of those than the short one, which then
# passes for a request's cost; the goals are also shown with the senders'
# request-driven work only.
SENDER_PER_REQUEST = SENDER_POSTING + ("corvatide::TransactionMetrics::processSpan(",)
SETUPS = ("absent", "pinba", "excimer", "untraced-null", "untraced-ssl", "unsampled-ssl", "traced-udp", "traced-ssl")
# What a request of the extension may cost: an unsampled one over absent at
# most Pinba's over absent, a traced one at most this many times absent.
TRACED_GOAL = 1.10
PAGES = {"hello": "/hello", "page": "/page"}

# -- the realistic page --------------------------------------------------------

ENTITY_CLASSES = 39
COLUMNS = ("id", "name", "email", "city", "price", "qty", "total", "created", "status", "note")

PAGE_INDEX = r"""<?php
// A page of a small shop application: an autoloader, a repository of
// entities, formatters and a 200-row table.
spl_autoload_register(function ($class) {
    require __DIR__ . '/classes/' . $class . '.php';
});
$request = new Request($_SERVER['REQUEST_URI'] ?? '/');
$router = new Router();
$response = new Response();
$repository = new Repository(200);
$table = new Table([%(columns)s], new Formatter(new Escaper(), new Money('EUR'), new DateFmt('Y-m-d')));
$router->dispatch($request, $response, function () use ($table, $repository) {
    return $table->render($repository->all());
});
$response->send();
"""

CLASS_FILES = {
    "Request": """class Request {
    private $path;
    public function __construct($uri) { $this->path = parse_url($uri, PHP_URL_PATH) ?: '/'; }
    public function path() { return $this->path; }
}""",
    "Response": """class Response {
    private $body = '';
    public function write($text) { $this->body .= $text; }
    public function send() { header('Content-Type: text/html'); echo $this->body; }
}""",
    "Router": """class Router {
    public function dispatch(Request $request, Response $response, callable $action) {
        $response->write('<html><body><h1>' . htmlspecialchars($request->path()) . '</h1>');
        $response->write($action());
        $response->write('</body></html>');
    }
}""",
    "Repository": """class Repository {
    private $count;
    public function __construct($count) { $this->count = $count; }
    public function all() {
        $rows = [];
        for ($i = 0; $i < $this->count; $i++) {
            $class = 'Entity' . ($i %% %(entities)d);
            $rows[] = new $class($i);
        }
        return $rows;
    }
}""",
    "Escaper": """class Escaper {
    public function escape($text) { return htmlspecialchars((string)$text, ENT_QUOTES); }
}""",
    "Money": """class Money {
    private $currency;
    public function __construct($currency) { $this->currency = $currency; }
    public function format($cents) { return $this->currency . ' ' . $this->decimals($cents); }
    private function decimals($cents) { return number_format($cents / 100, 2); }
}""",
    "DateFmt": """class DateFmt {
    private $format;
    public function __construct($format) { $this->format = $format; }
    public function format($time) { return gmdate($this->format, $time); }
}""",
    "Formatter": """class Formatter {
    private $escaper, $money, $date;
    public function __construct(Escaper $e, Money $m, DateFmt $d) { $this->escaper = $e; $this->money = $m; $this->date = $d; }
    public function format($column, $value) {
        switch ($column) {
            case 'price': case 'total': return $this->escaper->escape($this->money->format($value));
            case 'created': return $this->escaper->escape($this->date->format($value));
            default: return $this->escaper->escape($this->plain($value));
        }
    }
    private function plain($value) { return is_bool($value) ? ($value ? 'yes' : 'no') : $value; }
}""",
    "Column": """class Column {
    private $name;
    public function __construct($name) { $this->name = $name; }
    public function name() { return $this->name; }
    public function cell(BaseEntity $row, Formatter $f) { return '<td>' . $f->format($this->name, $row->get($this->name)) . '</td>'; }
}""",
    "Table": """class Table {
    private $columns = [], $formatter;
    public function __construct(array $names, Formatter $f) {
        foreach ($names as $name) $this->columns[] = new Column($name);
        $this->formatter = $f;
    }
    public function render(array $rows) {
        $html = '<table><tr>';
        foreach ($this->columns as $c) $html .= '<th>' . $c->name() . '</th>';
        $html .= '</tr>';
        foreach ($rows as $row) $html .= $this->row($row);
        return $html . '</table>';
    }
    private function row(BaseEntity $row) {
        $html = '<tr>';
        foreach ($this->columns as $c) $html .= $c->cell($row, $this->formatter);
        return $html . '</tr>';
    }
}""",
    "BaseEntity": """abstract class BaseEntity {
    protected $id;
    public function __construct($id) { $this->id = $id; }
    public function get($name) { $getter = 'get' . ucfirst($name); return $this->$getter(); }
    public function getId() { return $this->id; }
    public function getName() { return 'Customer ' . $this->id; }
    public function getEmail() { return 'customer' . $this->id . '@example.org'; }
    public function getCity() { return $this->cities()[$this->id % 4]; }
    public function getPrice() { return 1000 + $this->id * 7; }
    public function getQty() { return 1 + $this->id % 5; }
    public function getTotal() { return $this->getPrice() * $this->getQty(); }
    public function getCreated() { return 1700000000 + $this->id * 3600; }
    public function getStatus() { return $this->id % 3 === 0; }
    public function getNote() { return $this->label() . ' <' . $this->id . '>'; }
    protected function cities() { return ['Lyon', 'Graz', 'Turku', 'Porto']; }
    abstract protected function label();
}""",
}


def write_app(folder):
    """The benchmarks' hello world and the realistic page, in `folder`."""
    shutil.copy(os.path.join(stack.APP_DIR, "hello.php"), folder)
    classes = os.path.join(folder, "classes")
    os.makedirs(classes)
    with open(os.path.join(folder, "index.php"), "w") as f:
        f.write(PAGE_INDEX % {"columns": ", ".join("'%s'" % c for c in COLUMNS)})
    bodies = dict(CLASS_FILES)
    bodies["Repository"] = bodies["Repository"] % {"entities": ENTITY_CLASSES}
    for i in range(ENTITY_CLASSES):
        bodies["Entity%d" % i] = "class Entity%d extends BaseEntity {\n    protected function label() { return 'kind %d'; }\n}" % (i, i)
    for name, body in bodies.items():
        with open(os.path.join(classes, name + ".php"), "w") as f:
            f.write("<?php\n" + body + "\n")
    with open(os.path.join(folder, "excimer_prepend.php"), "w") as f:
        f.write("<?php\n$GLOBALS['__profiler'] = new ExcimerProfiler();\n"
                "$GLOBALS['__profiler']->setPeriod(0.01);\n"
                "$GLOBALS['__profiler']->setEventType(EXCIMER_CPU);\n"
                "$GLOBALS['__profiler']->start();\n")
    return len(bodies)


# -- a byte-counting proxy in front of the collector ---------------------------

class CountingProxy:
    """Forwards loopback connections to `port`, counting the bytes the
    clients send."""

    def __init__(self, port):
        self.target = port
        self.sent = 0
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, source, sink, count):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.sent += len(data)
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def bytes_sent(self):
        with self.lock:
            return self.sent


# -- set-ups -------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.app_dir = tempfile.mkdtemp(prefix="corvatide-bench-app-")
        self.class_count = write_app(self.app_dir)
        self.sink = stack.UdpSink()
        self.collectors = {}

    def close(self):
        self.sink.close()
        for collector, _ in self.collectors.values():
            collector.stop()
            collector.cleanup()
        shutil.rmtree(self.app_dir, ignore_errors=True)

    def collector(self, rate):
        """The local collector sampling at `rate`, and its counting proxy."""
        if rate not in self.collectors:
            collector = collector_process.Collector(self.args.collector, rate, flush_interval=60, bucket=1000000)
            self.collectors[rate] = (collector, CountingProxy(collector.port))
        return self.collectors[rate]

    def make(self, setup, wrapper=None):
        ext = self.args.extension
        # A stop that waits for the worker: under valgrind its exit (and
        # callgrind's profile) takes longer than php-fpm's default second.
        common = dict(workers=1, app_dir=self.app_dir, fpm_wrapper=wrapper,
                      global_ini="process_control_timeout = 60s")
        quiet = stack.NO_SETTINGS_FILE + "\n" + OPCACHE
        if setup == "absent":
            return stack.Stack(extension=None, reporter=None, ini=OPCACHE, **common)
        if setup == "pinba":
            return stack.Stack(extension=None, reporter=None, ini=OPCACHE + "extension = pinba\npinba.enabled = 1\n"
                               "pinba.server = 127.0.0.1:%d\n" % self.sink.port, **common)
        if setup == "excimer":
            return stack.Stack(extension=None, reporter=None, ini=OPCACHE + "extension = excimer\nauto_prepend_file = "
                               + os.path.join(self.app_dir, "excimer_prepend.php") + "\n", **common)
        if setup == "untraced-null":
            return stack.Stack(extension=ext, reporter="null", ini=quiet, **common)
        if setup == "untraced-ssl":
            collector, proxy = self.collector(0)
            return stack.Stack(extension=ext, reporter="ssl", env=collector.agent_env(proxy.port),
                               ini=quiet + "\ncorvatide.tracing = never\n", **common)
        if setup == "unsampled-ssl":
            collector, proxy = self.collector(0)
            return stack.Stack(extension=ext, reporter="ssl", env=collector.agent_env(proxy.port), ini=quiet, **common)
        if setup == "traced-udp":
            return stack.Stack(extension=ext, reporter="udp", udp_port=self.sink.port, env=stack.WIDE_OPEN_BUCKETS,
                               ini=quiet, **common)
        if setup == "traced-ssl":
            collector, proxy = self.collector(1000000)
            return stack.Stack(extension=ext, reporter="ssl", env=collector.agent_env(proxy.port), ini=quiet,
                               **common)
        raise ValueError(setup)

    def warm_up(self, web, setup, path):
        """Requests until the set-up is in its steady state (the collector
        reporter samples only once it has settings)."""
        for _ in range(5):
            check(web.request(path, timeout=120))
        if setup == "traced-ssl":
            collector_process.poll("a sampled request", lambda: check(web.request(path, timeout=120))
                                   .header("X-Trace").endswith("01"), timeout=60, interval=0.2)
        elif setup == "unsampled-ssl":
            time.sleep(3)  # the collector's settings (rate 0) have arrived

    # -- instructions ----------------------------------------------------------

    def instructions(self, setup, path, requests):
        """Over `requests` requests after the warm-up, instructions of the
        worker's request thread, of its other threads, inside the extension's
        request hooks, and inside the event sender's posting of events."""
        run_dir = tempfile.mkdtemp(prefix="corvatide-bench-cg-")
        out = os.path.join(run_dir, "callgrind.%p")
        web = self.make(setup, [stack.find_program("valgrind"), "--tool=callgrind", "--separate-threads=yes",
                                "--callgrind-out-file=" + out])
        try:
            web.start()
            self.warm_up(web, setup, path)
            for _ in range(requests):
                check(web.request(path, timeout=120))
            if setup == "traced-ssl":
                time.sleep(3)  # the event sender's last batch goes out
            master = web.master_pid()
            web.stop()
            threads = {}
            for name in glob.glob(os.path.join(run_dir, "callgrind.*")):
                found = re.match(r".*callgrind\.(\d+)-(\d+)$", name)
                if found and int(found.group(1)) != master:
                    threads.setdefault(int(found.group(1)), {})[int(found.group(2))] = name
            if not threads:
                raise RuntimeError("no worker profile in %s: %s" % (run_dir, sorted(os.listdir(run_dir))))
            busy = max(threads, key=lambda pid: total_instructions(threads[pid][1]))
            main = total_instructions(threads[busy][1])
            others = [name for thread, name in threads[busy].items() if thread != 1]
            hooks = sum(inclusive(threads[busy][1], HOOKS).values())
            other = sum(total_instructions(name) for name in others)
            posting = sum(sum(inclusive(name, SENDER_POSTING).values()) for name in others)
            driven = sum(sum(inclusive(name, SENDER_PER_REQUEST).values()) for name in others)
            return main, other, hooks, posting, driven
        finally:
            web.stop()
            web.cleanup()
            shutil.rmtree(run_dir, ignore_errors=True)

    # -- CPU time and bytes ----------------------------------------------------

    def cpu_and_bytes(self, setup, path, requests):
        """CPU seconds of the worker per request, and for the collector
        reporter the bytes sent per event (None otherwise)."""
        web = self.make(setup)
        try:
            web.start()
            self.warm_up(web, setup, path)
            worker = app_worker(web)
            proxy = None
            if setup.endswith("-ssl"):
                collector, proxy = self.collector(1000000 if setup == "traced-ssl" else 0)
                time.sleep(2.5)
                events_before = len(collector.lines("events.jsonl"))
                bytes_before = proxy.bytes_sent()
            cpu_before = cpu_seconds(worker)
            for _ in range(requests):
                check(web.request(path, timeout=60))
            per_event = None
            if setup == "traced-ssl":
                want = events_before + EVENTS_PER_REQUEST * requests
                collector_process.poll("the events at the collector",
                                       lambda: len(collector.lines("events.jsonl")) >= want, timeout=60, interval=0.2)
                time.sleep(0.5)
                per_event = (proxy.bytes_sent() - bytes_before) / (len(collector.lines("events.jsonl")) - events_before)
            cpu = (cpu_seconds(worker) - cpu_before) / requests
            return cpu, per_event
        finally:
            web.stop()
            web.cleanup()


def total_instructions(path):
    with open(path) as f:
        found = re.search(r"^(?:summary|totals):\s+(\d+)", f.read(), re.M)
    return int(found.group(1)) if found else 0


def inclusive(path, names):
    """Inclusive instructions of the functions whose names start with one of
    `names`, from callgrind_annotate."""
    text = subprocess.run([stack.find_program("callgrind_annotate"), "--inclusive=yes", "--threshold=100", path],
                          check=True, capture_output=True, text=True).stdout
    best = {}
    for line in text.splitlines():
        found = re.match(r"\s*([\d,]+)\s.*?:(\S+\()", line)
        if found and found.group(2).startswith(names):
            best[found.group(2)] = max(best.get(found.group(2), 0), int(found.group(1).replace(",", "")))
    return best


def check(resp):
    if resp.status != 200:
        raise RuntimeError("answered %d" % resp.status)
    return resp


def app_worker(web):
    """The pid of the application pool's one worker."""
    master = web.master_pid()
    children = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == master:
            pid = int(stat.split("/")[2])
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                command = f.read()
            # Under valgrind the command line stays valgrind's: the app
            # pool's worker is the busier of the two.
            if b"pool app" in command or b"valgrind" in command:
                children.append(pid)
    if not children:
        raise RuntimeError("no worker of the app pool")
    return max(children, key=cpu_seconds)


def cpu_seconds(pid):
    """CPU time of all the threads of `pid` (the scheduler's nanoseconds, not
    the 10 ms ticks of /proc/PID/stat)."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--collector", required=True, help="corvatide-collector")
    parser.add_argument("--requests", type=int, default=200, help="extra requests of the long callgrind series")
    parser.add_argument("--cpu-requests", type=int, default=2000)
    parser.add_argument("--cpu-rounds", type=int, default=3, help="CPU series per set-up, taking turns")
    parser.add_argument("--only", default="", help="comma-separated set-ups (default: all)")
    parser.add_argument("--pages", default="hello,page")
    parser.add_argument("--no-cpu", action="store_true")
    args = parser.parse_args()
    unknown = [p for p in args.pages.split(",") if p not in PAGES]
    if unknown:
        parser.error("unknown page %s (pages: %s)" % (", ".join(unknown), ", ".join(PAGES)))
    setups = [s for s in SETUPS if not args.only or s in args.only.split(",") or s == "absent"]
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))

    bench = Bench(args)
    results = {}
    try:
        print("realistic page: %d autoloaded classes" % bench.class_count, flush=True)
        for page in args.pages.split(","):
            path = PAGES[page]
            for setup in setups:
                short = bench.instructions(setup, path, SHORT_SERIES)
                long = bench.instructions(setup, path, SHORT_SERIES + args.requests)
                main_per, other_per, hooks_per, posting_per, driven_per = [
                    (l - s) / args.requests for l, s in zip(long, short)]
                results[(page, setup)] = [main_per, hooks_per, posting_per / EVENTS_PER_REQUEST, None, None,
                                          main_per + other_per, main_per + driven_per]
                print("%-5s %-14s request thread %9.0f (hooks %6.0f)  other threads %8.0f (request-driven %6.0f)"
                      "  posting/event %6.0f" % (page, setup, main_per, hooks_per, other_per, driven_per,
                                                 posting_per / EVENTS_PER_REQUEST), flush=True)
            # The set-ups take turns, round after round, and each keeps its
            # least CPU time: a busy moment of the machine then weighs on
            # no set-up more than on another.
            for _ in range(0 if args.no_cpu else args.cpu_rounds):
                for setup in setups:
                    cpu, wire = bench.cpu_and_bytes(setup, path, args.cpu_requests)
                    result = results[(page, setup)]
                    result[3] = cpu if result[3] is None else min(result[3], cpu)
                    result[4] = wire
            for setup in setups:
                cpu, wire = results[(page, setup)][3:5]
                print("%-5s %-14s CPU %s  %s" % (page, setup, "%.1f us" % (cpu * 1e6) if cpu is not None else "-",
                                                "%.0f bytes/event on the wire" % wire if wire else ""), flush=True)
    finally:
        bench.close()

    print("\nper request, over absent: the worker's request thread (and inside the extension's hooks), the event"
          "\nsender's posting per event, CPU time of all the worker's threads")
    print("%-5s %-14s %10s %7s %8s %12s %10s %7s %8s" % ("page", "set-up", "instr", "ratio", "hooks", "post/event",
                                                        "CPU us", "ratio", "B/event"))
    for page in args.pages.split(","):
        base_main, _, _, base_cpu, _, _, _ = results[(page, "absent")]
        for setup in setups:
            main_per, hooks, posting, cpu, wire, _, _ = results[(page, setup)]
            cpu_text = ("%+10.1f %7.3f" % ((cpu - base_cpu) * 1e6, cpu / base_cpu)) if cpu and base_cpu else ""
            print("%-5s %-14s %+10.0f %7.3f %8.0f %12.0f %s %8s" % (
                page, setup, main_per - base_main, main_per / base_main, hooks, posting, cpu_text,
                "%.0f" % wire if wire else ""))
    for page in args.pages.split(","):
        if (page, "pinba") in results and (page, "traced-ssl") in results:
            base_cpu = results[(page, "absent")][3]
            pinba_cpu = results[(page, "pinba")][3]
            ours = results[(page, "traced-ssl")][3]
            if base_cpu and pinba_cpu and ours and pinba_cpu > base_cpu:
                print("%s: CPU over absent, traced (ssl) / Pinba: %.2f" % (page, (ours - base_cpu) / (pinba_cpu - base_cpu)))
    print_goals(args.pages.split(","), results)


def print_goals(pages, results):
    """The two per-request goals as ratios, by instructions of all the
    worker's threads and by CPU time."""
    for page in pages:
        if not all((page, s) in results for s in ("absent", "pinba", "unsampled-ssl", "traced-ssl")):
            continue
        print("\n%s, goals (instructions of all threads, then of the request thread and the senders' request-driven"
              " work | CPU time):" % page)
        for what, at, scale in (("instructions", 5, 1), ("  driven", 6, 1), ("CPU (ns)", 3, 1e9)):
            if results[(page, "pinba")][at] is None:
                continue
            absent, pinba, unsampled, traced = (results[(page, s)][at] * scale
                                                for s in ("absent", "pinba", "unsampled-ssl", "traced-ssl"))
            pinba_extra = pinba - absent
            print("  %-12s unsampled over absent / Pinba's over absent: %+.0f / %+.0f = %s (goal <= 1)" % (
                what, unsampled - absent, pinba_extra,
                "%.2f" % ((unsampled - absent) / pinba_extra) if pinba_extra > 0 else "-"))
            print("  %-12s traced (ssl) / absent: %.3f (goal <= %.2f)" % (what, traced / absent, TRACED_GOAL))


if __name__ == "__main__":
    main()
