"""nginx + php-fpm on loopback ports, for the integration tests, the demo and
the benchmarks.

A Stack renders the integration tests' templates (tests/integration) into a
temporary folder, starts php-fpm and nginx from it (nothing outside that
folder is written), answers requests and reads what the file reporter wrote.
It stops exactly the two processes it started and removes the folder.
"""

import glob
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION_DIR = os.path.join(os.path.dirname(HERE), "integration")
TEMPLATES = os.path.join(INTEGRATION_DIR, "templates")
APP_DIR = os.path.join(INTEGRATION_DIR, "app")

# Token part of the service keys of the test configuration.
SERVICE_TOKEN = "0123456789abcdef"
# The file reporter's built-in trigger-trace signature key.
DEFAULT_SIGNATURE_KEY = "qL7vT2mX9pR4wK8sN3dZ"
# Environment that lets the local reporters sample every request, however many.
WIDE_OPEN_BUCKETS = {"CORVATIDE_TOKEN_BUCKET_CAPACITY": "1000000", "CORVATIDE_TOKEN_BUCKET_RATE": "1000000"}
# php.ini line that leaves the tests' transaction settings file out (the
# extension's defaults, for benchmarks).
NO_SETTINGS_FILE = "corvatide.transaction_settings_file ="
# The benchmarks' three set-ups, see hello_stack().
HELLO_VARIANTS = ("absent", "untraced", "traced")
# php.ini lines that load the MySQL clients of the /shop/orders page (mysqli, PDO).
MYSQL_EXTENSIONS = """
extension = mysqlnd
extension = mysqli
extension = pdo
extension = pdo_mysql
"""

# php.ini lines that load the cache clients of the /shop/basket page (phpredis, php-memcached).
CACHE_EXTENSIONS = """
extension = igbinary
extension = msgpack
extension = redis
extension = memcached
"""


def sign_options(options, key=DEFAULT_SIGNATURE_KEY):
    """The X-Trace-Options-Signature of `options`: HMAC-SHA1, lower-case hex."""
    return hmac.new(key.encode(), options.encode(), hashlib.sha1).hexdigest()


def pool_environment(variables):
    """Lines of the application pool (Stack's pool_ini) that hand `variables`
    to its scripts: the /shop/orders page finds its MariaDB in the
    CORVATIDE_TEST_MYSQL_* variables of servers.MariaDB.env()."""
    return "\n".join('env[%s] = "%s"' % item for item in sorted(variables.items()))


def built_file(variable):
    """The path that ctest passes in the environment `variable` (the built
    extension, the dump tool, ...), checked to exist."""
    path = os.environ.get(variable, "")
    if not os.path.isfile(path):
        raise RuntimeError("%s must name the built file (ctest sets it)" % variable)
    return path


def xtrace_task(xtrace):
    return xtrace[2:42]


def xtrace_op(xtrace):
    return xtrace[42:58]


def free_ports(n):
    """n distinct loopback ports that were free a moment ago."""
    socks = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def find_program(*names):
    for name in names:
        for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK):
                return path
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("none of %s is installed (scripts/setup installs them)" % ", ".join(names))


def wait_for_port(port, process, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited with status %s while starting" % (what, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not listen on 127.0.0.1:%d" % (what, port))


class UdpSink:
    """Receives the UDP reporter's datagrams on a loopback port and counts them.

    poll_interval: None to wake for every datagram; else seconds to sleep
    between draining whatever arrived (far less CPU per datagram, so that a
    benchmark measures the sender rather than its receiver).
    watch: byte strings (a layer's name, say); matches[each] counts the
    datagrams that contain it."""

    def __init__(self, poll_interval=None, watch=()):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.matches = {w: 0 for w in watch}
        self.poll_interval = poll_interval
        self.thread = threading.Thread(target=self._run if poll_interval is None else self._poll, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                self._count(self.sock.recv(65536))
            except OSError:
                return

    def _poll(self):
        while True:
            time.sleep(self.poll_interval)
            try:
                while True:
                    self._count(self.sock.recv(65536, socket.MSG_DONTWAIT))
            except BlockingIOError:
                continue
            except OSError:
                return

    def _count(self, datagram):
        self.count += 1
        for w in self.matches:
            if w in datagram:
                self.matches[w] += 1

    def close(self):
        self.sock.close()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


class Stack:
    """One nginx and one php-fpm pool, with or without the extension.

    extension: path of corvatide.so, or None to run PHP without it.
    reporter: "file" (events in trace_path<pid>), "null", "udp" (to
        udp_port), or None to leave it to env.
    env: variables for php-fpm's master (the extension reads CORVATIDE_* there).
    ini: extra php.ini lines.
    pool_ini: extra lines of the application pool (php_admin_value[...]).
    fpm_wrapper: a command line to run php-fpm under (valgrind, say).
    global_ini: extra lines of php-fpm's [global] section.
    app_dir: the folder of the scripts (hello.php, index.php as the front
        controller); the integration tests' app by default.
    """

    def __init__(self, extension=None, reporter="file", env=None, ini="", workers=2, run_dir=None, udp_port=None,
                 fpm_wrapper=None, pool_ini="", app_dir=APP_DIR, global_ini=""):
        self.extension = extension
        self.global_ini = global_ini
        self.app_dir = app_dir
        self.pool_ini = pool_ini
        self.fpm_wrapper = list(fpm_wrapper or [])
        self.env = {}
        self.ini = ini
        self.workers = workers
        self.keep_dir = run_dir is not None
        self.run_dir = run_dir or tempfile.mkdtemp(prefix="corvatide-it-")
        self.http_port, self.fpm_port, self.fpm_admin_port, self.http_port_b = free_ports(4)
        self.trace_path = os.path.join(self.run_dir, "trace")
        self.fpm = None
        self.nginx = None
        if reporter:
            self.env["CORVATIDE_REPORTER"] = reporter
        if reporter == "file":
            self.env["CORVATIDE_COLLECTOR"] = self.trace_path
        elif reporter == "udp":
            self.env["CORVATIDE_COLLECTOR"] = "127.0.0.1:%d" % udp_port
        self.env.update(env or {})

    # -- life cycle ---------------------------------------------------------

    def _render(self, name, values):
        with open(os.path.join(TEMPLATES, name + ".in")) as f:
            text = f.read()
        for key, value in values.items():
            text = text.replace("@%s@" % key, str(value))
        leftover = re.findall(r"@[A-Z_]+@", text)
        if leftover:
            raise RuntimeError("%s: unfilled %s" % (name, ", ".join(leftover)))
        path = os.path.join(self.run_dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self):
        root = os.geteuid() == 0
        values = {
            "RUN_DIR": self.run_dir,
            "APP_DIR": self.app_dir,
            "HTTP_PORT": self.http_port,
            "HTTP_PORT_B": self.http_port_b,
            "FPM_PORT": self.fpm_port,
            "FPM_ADMIN_PORT": self.fpm_admin_port,
            "WORKERS": self.workers,
            "SERVICE_TOKEN": SERVICE_TOKEN,
            "USER_DIRECTIVE": "user root root;" if root else "",
            "POOL_USER": "user = root\ngroup = root" if root else "",
            "EXTENSION": self.extension or "",
            "EXTRA_INI": self.ini,
            "APP_POOL_EXTRA": self.pool_ini,
            "GLOBAL_EXTRA": self.global_ini,
        }
        php_ini = self._render("php.ini", values)
        if not self.extension:
            with open(php_ini) as f:
                lines = [l for l in f if l.strip() != "extension ="]
            with open(php_ini, "w") as f:
                f.writelines(lines)
        fpm_conf = self._render("php-fpm.conf", values)
        self._render("transactions.ini", values)
        self._render("fastcgi.conf", values)
        nginx_conf = self._render("nginx.conf", values)

        # The cloud metadata probe stays on loopback (a closed port).
        fpm_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PHP_INI_SCAN_DIR": "",
                   "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1"}
        fpm_env.update(self.env)
        fpm_cmd = [find_program("php-fpm8.2", "php-fpm"), "-F", "-y", fpm_conf, "-c", php_ini]
        if root:
            fpm_cmd.insert(1, "-R")
        fpm_cmd = self.fpm_wrapper + fpm_cmd
        self.fpm = subprocess.Popen(fpm_cmd, env=fpm_env, stdout=self._log("php-fpm.out"), stderr=subprocess.STDOUT)
        try:
            wait_for_port(self.fpm_port, self.fpm, "php-fpm")
            wait_for_port(self.fpm_admin_port, self.fpm, "php-fpm")
            nginx_cmd = [find_program("nginx"), "-p", self.run_dir, "-c", nginx_conf,
                         "-e", os.path.join(self.run_dir, "nginx-error.log")]
            self.nginx = subprocess.Popen(nginx_cmd, stdout=self._log("nginx.out"), stderr=subprocess.STDOUT)
            wait_for_port(self.http_port, self.nginx, "nginx")
            wait_for_port(self.http_port_b, self.nginx, "nginx")
            # Something else may have taken a port in the meantime: then one
            # of the two has exited by now, complaining about its bind().
            time.sleep(0.2)
            for process, what in ((self.fpm, "php-fpm"), (self.nginx, "nginx")):
                if process.poll() is not None:
                    raise RuntimeError("%s exited (status %s) after starting" % (what, process.returncode))
        except Exception:
            self.stop()
            raise
        return self

    def _log(self, name):
        return open(os.path.join(self.run_dir, name), "wb")

    def stop(self):
        for process in (self.nginx, self.fpm):
            if process and process.poll() is None:
                process.send_signal(signal.SIGQUIT)  # both: finish what is running, then exit
        for process in (self.nginx, self.fpm):
            if not process:
                continue
            try:
                process.wait(timeout=70 if self.global_ini else 10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.nginx = self.fpm = None

    def cleanup(self):
        if not self.keep_dir:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()

    # -- requests -----------------------------------------------------------

    def request(self, path, headers=None, method="GET", timeout=30):
        """One request; header values may be bytes (sent as they are)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            conn.endheaders()
            resp = conn.getresponse()
            body = resp.read()
            collected = {}
            for name, value in resp.getheaders():
                collected.setdefault(name.lower(), []).append(value)
            return Response(resp.status, collected, body)
        finally:
            conn.close()

    # -- what the extension reported ----------------------------------------

    def master_pid(self):
        with open(os.path.join(self.run_dir, "php-fpm.pid")) as f:
            return int(f.read().strip())

    def event_files(self):
        """pid -> path of each process's event file (the reporter appends the pid)."""
        files = {}
        for path in glob.glob(self.trace_path + "*"):
            suffix = path[len(self.trace_path):]
            if suffix.isdigit():
                files[int(suffix)] = path
        return files

    def events(self, dump):
        """pid -> list of decoded documents, read with corvatide-dump."""
        result = {}
        for pid, path in self.event_files().items():
            out = subprocess.run([dump, path], check=True, capture_output=True, text=True).stdout
            result[pid] = [json.loads(line) for line in out.splitlines() if line]
        return result

    def all_events(self, dump):
        return [e for events in self.events(dump).values() for e in events]

    def wait_for_event(self, dump, xtrace, timeout=10.0):
        """The event whose X-Trace is `xtrace` (an exit event is written at the
        very end of the request, possibly after the client had its answer)."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.all_events(dump):
                if event.get("X-Trace") == xtrace:
                    return event
            if time.monotonic() > deadline:
                raise AssertionError("no event with X-Trace %s" % xtrace)
            time.sleep(0.05)

    def log(self, name):
        path = os.path.join(self.run_dir, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()


def hello_stack(variant, extension, udp_port, workers=2):
    """A Stack of the hello-world benchmarks: "absent" (no extension),
    "untraced" (null reporter: nothing sampled) or "traced" (UDP reporter to
    udp_port, every request sampled); the extension's default settings."""
    if variant == "absent":
        return Stack(extension=None, reporter=None, workers=workers)
    if variant == "untraced":
        return Stack(extension=extension, reporter="null", ini=NO_SETTINGS_FILE, workers=workers)
    return Stack(extension=extension, reporter="udp", udp_port=udp_port, env=WIDE_OPEN_BUCKETS,
                 ini=NO_SETTINGS_FILE, workers=workers)
