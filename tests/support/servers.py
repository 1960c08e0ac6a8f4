"""Private database and cache servers for the tests: MariaDB, PostgreSQL 15,
Redis and memcached from Debian's packages (scripts/setup installs them),
and the HTTPS echo server of the outgoing-HTTP tests (http_echo.py).

Each server lives in a temporary folder of its own (data, socket, log),
listens on a free port of 127.0.0.1 and, where the server can do both, on a
Unix socket in that folder. It never touches a system service, the default
ports or the system's data folders. The databases get a test user with a
password and a database (TEST_USER, TEST_PASSWORD, TEST_DB); anonymous users
are dropped.

    with servers.MariaDB() as db:
        connect to db.port / db.socket as db.user, db.password, db.database
        db.env()   # the CORVATIDE_TEST_MYSQL_* variables

start_all() starts several at once (the slow first step of each runs in
parallel). Everything is bounded in time; a server that does not come up
raises ServerError with the end of its log. stop() (also run by the context
manager and at interpreter exit) stops exactly the process it started and
removes the folder. tests/support/with_servers.py runs a command with
servers started around it.
"""

import atexit
import ctypes
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

TEST_USER = "corvatide"
TEST_PASSWORD = "corvatide-test"
TEST_DB = "corvatide_test"
LOOPBACK = "127.0.0.1"

MARIADB_SHARE = "/usr/share/mysql"
POSTGRES_BIN = "/usr/lib/postgresql/15/bin"


class ServerError(RuntimeError):
    pass


class _NotReady(Exception):
    pass


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def find_program(*candidates):
    for candidate in candidates:
        path = candidate if os.path.isabs(candidate) else shutil.which(candidate, path="/usr/sbin:/usr/bin:/sbin:/bin")
        if path and os.access(path, os.X_OK):
            return path
    raise ServerError("none of %s is installed (scripts/setup installs them)" % ", ".join(candidates))


def _die_with_parent():
    """Runs in the server's child process before exec: the kernel kills the
    server when the process that started it dies, even by SIGKILL, so no
    server outlives a killed test run. (Set after any change of user, which
    would clear it.)"""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _ask(address, request, timeout):
    """Connects to address (a (host, port) pair or a socket path), sends
    request (bytes, may be empty) and returns the first bytes answered."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(address)
        if request:
            s.sendall(request)
        return s.recv(256)


class Server:
    """One server process in its own temporary folder.

    Subclasses fill in: name, _prepare(deadline) (slow set-up before the
    process starts, e.g. creating a data folder), _command() (the server's
    command line), _ready(timeout) (True once it serves), _configure(deadline)
    (work once it serves, e.g. creating users), env()."""

    name = "server"
    stop_signal = signal.SIGTERM
    run_as = None  # user name, when the server must not run as root

    def __init__(self, timeout=60.0):
        self.timeout = timeout
        self.dir = None
        self.process = None
        self.port = None
        self.host = LOOPBACK
        self.startup_seconds = None
        self._log_file = None

    # -- life cycle ---------------------------------------------------------

    def start(self):
        self.prepare()
        self.launch()
        self.wait_until_ready()
        return self

    def _timed(self, started):
        self.startup_seconds = (self.startup_seconds or 0.0) + time.monotonic() - started

    def prepare(self):
        """Step 1 (thread-safe, no lasting process): the folder and the data."""
        started = time.monotonic()
        self._deadline = started + self.timeout
        base = tempfile.gettempdir()
        if len(base) > 40:  # Unix socket paths must stay below 108 bytes
            base = "/tmp"
        self.dir = tempfile.mkdtemp(prefix="corvatide-%s-" % self.name, dir=base)
        atexit.register(self.stop)
        if self.run_as:
            entry = pwd.getpwnam(self.run_as)
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        try:
            self._prepare(self._deadline)
        except Exception as e:
            self._fail("could not be prepared", e)
        self._timed(started)

    def launch(self, attempts=3):
        """Step 2 (call from the main thread: see _die_with_parent): start the
        process on a free port, trying another port if the chosen one was
        taken in the meantime."""
        started = time.monotonic()
        for attempt in range(attempts):
            self.port = free_port()
            if self._log_file:
                self._log_file.close()
            self._log_file = open(self.path("%s.out" % self.name), "ab")
            self._spawn()
            try:
                self._wait(lambda: self._ready(0.5), "to accept connections")
                self._timed(started)
                return
            except _NotReady as e:
                exited = self.process.poll() is not None
                if exited and attempt + 1 < attempts and self._port_was_taken():
                    self.process = None
                    continue
                self._fail(str(e))

    def _spawn(self):
        kwargs = {}
        if self.run_as:
            entry = pwd.getpwnam(self.run_as)
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        try:
            self.process = subprocess.Popen(self._command(), cwd=self.dir, stdin=subprocess.DEVNULL,
                                            stdout=self._log_file, stderr=subprocess.STDOUT,
                                            preexec_fn=_die_with_parent, **kwargs)
        except OSError as e:
            self._fail("could not be started", e)

    def restart(self):
        """Stops the process and starts it again on the same port, as a
        server restarting under its clients (what it did not save is gone).
        Returns once it serves again. Call from the thread that started it."""
        process, self.process = self.process, None
        if process and process.poll() is None:
            process.send_signal(self.stop_signal)
            process.wait(timeout=15)
        self._deadline = time.monotonic() + self.timeout
        self._spawn()
        try:
            self._wait(lambda: self._ready(0.5), "to accept connections after a restart")
        except _NotReady as e:
            self._fail(str(e))

    def wait_until_ready(self):
        """Step 3: the server's own set-up once it serves (users, databases)."""
        started = time.monotonic()
        try:
            self._configure(self._deadline)
        except Exception as e:
            self._fail("could not be set up", e)
        self._timed(started)

    def stop(self):
        """Stops the process this object started and removes its folder.
        Safe to call twice."""
        process, self.process = self.process, None
        if process and process.poll() is None:
            process.send_signal(self.stop_signal)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=15)
        if self._log_file:
            self._log_file.close()
            self._log_file = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        atexit.unregister(self.stop)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    # -- helpers for the subclasses -----------------------------------------

    def path(self, name):
        return os.path.join(self.dir, name)

    def log(self):
        """Everything the server (and its set-up commands) wrote."""
        parts = []
        for name in sorted(os.listdir(self.dir)) if self.dir and os.path.isdir(self.dir) else []:
            if name.endswith((".log", ".out")):
                with open(self.path(name), errors="replace") as f:
                    parts.append("--- %s ---\n%s" % (name, f.read()))
        return "\n".join(parts)

    def _port_was_taken(self):
        return re.search(r"already in use|could not bind|Do you already have another", self.log(), re.I) is not None

    def _fail(self, what, cause=None):
        tail = self.log()[-4000:]
        message = "%s %s%s\n%s" % (self.name, what, ": %s" % cause if cause else "", tail)
        self.stop()
        raise ServerError(message)

    def _wait(self, check, what):
        while True:
            if self.process and self.process.poll() is not None:
                raise _NotReady("exited with status %s while waiting %s" % (self.process.returncode, what))
            try:
                if check():
                    return
            except OSError:
                pass
            if time.monotonic() > self._deadline:
                raise _NotReady("did not come up within %.0f s (waiting %s)" % (self.timeout, what))
            time.sleep(0.05)

    def _run(self, command, log_name, deadline, input=None, env=None, as_server_user=False):
        """Runs a set-up command to completion, its output in log_name."""
        kwargs = {}
        if as_server_user and self.run_as:
            entry = pwd.getpwnam(self.run_as)
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        with open(self.path(log_name), "ab") as log:
            try:
                subprocess.run(command, input=input, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=self.dir,
                               timeout=max(1.0, deadline - time.monotonic()), check=True, **kwargs)
            except subprocess.TimeoutExpired:
                raise ServerError("%s timed out" % os.path.basename(command[0]))
            except subprocess.CalledProcessError as e:
                raise ServerError("%s failed with status %d" % (os.path.basename(command[0]), e.returncode))

    # -- to fill in -----------------------------------------------------------

    def _prepare(self, deadline):
        pass

    def _command(self):
        raise NotImplementedError

    def _ready(self, timeout):
        raise NotImplementedError

    def _configure(self, deadline):
        pass

    def env(self):
        raise NotImplementedError


class MariaDB(Server):
    """MariaDB 10.11 (the MySQL server of the tests: mysqli, PDO mysql).

    The data folder is created the way mariadb-install-db creates it, less the
    help tables and the sys schema, which the tests never read and which take
    most of its time (1.5 s instead of 4 s here). The same bootstrap run
    creates the test user and database: no anonymous users, root only on the
    Unix socket."""

    name = "mariadb"
    SYSTEM_TABLES = ("mysql_system_tables.sql", "mysql_performance_tables.sql", "mysql_system_tables_data.sql")

    def __init__(self, timeout=60.0):
        super().__init__(timeout)
        self.user, self.password, self.database = TEST_USER, TEST_PASSWORD, TEST_DB
        self.mariadbd = find_program("mariadbd", "mysqld")

    @property
    def socket(self):
        return self.path("mysql.sock")

    def _options(self):
        # Its own temporary folder: in the shared /tmp its temporary tables
        # were seen to vanish under a bootstrap (ENOENT, "Aborting").
        options = ["--no-defaults", "--datadir=" + self.path("data"), "--tmpdir=" + self.path("tmp"),
                   "--skip-name-resolve",
                   "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M",
                   "--innodb-flush-log-at-trx-commit=2", "--skip-log-bin"]
        if os.geteuid() == 0:
            options.append("--user=root")
        return options

    def _prepare(self, deadline):
        sql = ["CREATE DATABASE IF NOT EXISTS mysql;", "USE mysql;", "SET @auth_root_socket=NULL;"]
        for name in self.SYSTEM_TABLES:
            with open(os.path.join(MARIADB_SHARE, name)) as f:
                sql.append(f.read())
        sql.append("""
FLUSH PRIVILEGES;
DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');
FLUSH PRIVILEGES;
CREATE DATABASE `{db}`;
CREATE USER '{user}'@'localhost' IDENTIFIED BY '{pw}', '{user}'@'%' IDENTIFIED BY '{pw}';
GRANT ALL ON `{db}`.* TO '{user}'@'localhost', '{user}'@'%';
""".format(db=self.database, user=self.user, pw=self.password))
        os.mkdir(self.path("data"))
        os.mkdir(self.path("tmp"))
        self._run([self.mariadbd] + self._options() + ["--bootstrap", "--log-warnings=0",
                                                       "--enforce-storage-engine=", "--max-allowed-packet=8M"],
                  "bootstrap.log", deadline, input="\n".join(sql).encode())

    def _command(self):
        return [self.mariadbd] + self._options() + [
            "--bind-address=" + LOOPBACK, "--port=%d" % self.port, "--socket=" + self.socket,
            "--pid-file=" + self.path("mariadbd.pid"), "--log-error=" + self.path("error.log")]

    @staticmethod
    def _greets(address, timeout):
        # The server speaks first: a packet header (4 bytes), then protocol version 10.
        answer = _ask(address, b"", timeout)
        return len(answer) > 4 and answer[4] == 10

    def _ready(self, timeout):
        return self._greets((LOOPBACK, self.port), timeout) and self._greets(self.socket, timeout)

    def dsn(self):
        return "mysql:host=%s;port=%d;dbname=%s" % (self.host, self.port, self.database)

    def env(self):
        return {
            "CORVATIDE_TEST_MYSQL_HOST": self.host,
            "CORVATIDE_TEST_MYSQL_PORT": str(self.port),
            "CORVATIDE_TEST_MYSQL_SOCKET": self.socket,
            "CORVATIDE_TEST_MYSQL_USER": self.user,
            "CORVATIDE_TEST_MYSQL_PASSWORD": self.password,
            "CORVATIDE_TEST_MYSQL_DB": self.database,
            "CORVATIDE_TEST_MYSQL_DSN": self.dsn(),
        }


class PostgreSQL(Server):
    """PostgreSQL 15. It refuses to run as root: as root it runs as the user
    `postgres` (created by Debian's package) or else `nobody`, owner of the
    folder. The superuser has a random password; the test user owns the test
    database. Password (SCRAM) authentication on TCP and the socket alike."""

    name = "postgresql"
    stop_signal = signal.SIGINT  # "fast" shutdown: does not wait for clients

    def __init__(self, timeout=60.0):
        super().__init__(timeout)
        self.user, self.password, self.database = TEST_USER, TEST_PASSWORD, TEST_DB
        self.superuser, self.superuser_password = "postgres", secrets.token_hex(12)
        if os.geteuid() == 0:
            for candidate in ("postgres", "nobody"):
                try:
                    pwd.getpwnam(candidate)
                    self.run_as = candidate
                    break
                except KeyError:
                    continue
            else:
                raise ServerError("postgresql: no unprivileged user (postgres, nobody) to run as")
        self.bin = POSTGRES_BIN
        find_program(os.path.join(self.bin, "postgres"))

    @property
    def socket_dir(self):
        return self.dir

    def _prepare(self, deadline):
        password_file = self.path("superuser-password")
        with open(password_file, "w") as f:
            f.write(self.superuser_password + "\n")
        if self.run_as:
            entry = pwd.getpwnam(self.run_as)
            os.chown(password_file, entry.pw_uid, entry.pw_gid)
        self._run([os.path.join(self.bin, "initdb"), "-D", self.path("data"), "-U", self.superuser,
                   "--pwfile=" + password_file, "--auth=scram-sha-256", "-E", "UTF8", "--locale=C",
                   "--no-sync", "--no-instructions"],
                  "initdb.log", deadline, as_server_user=True)
        os.unlink(password_file)

    def _command(self):
        # Durability off: the data is thrown away anyway.
        return [os.path.join(self.bin, "postgres"), "-D", self.path("data"), "-p", str(self.port),
                "-k", self.socket_dir, "-c", "listen_addresses=" + LOOPBACK,
                "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                "-c", "logging_collector=off", "-c", "max_connections=50"]

    def _ready(self, timeout):
        for host in (LOOPBACK, self.socket_dir):
            done = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", host, "-p", str(self.port),
                                   "-t", str(max(1, int(timeout)))], stdin=subprocess.DEVNULL)
            if done.returncode != 0:
                return False
        return True

    def _configure(self, deadline):
        env = {"PATH": "/usr/bin:/bin", "PGPASSWORD": self.superuser_password, "PGCONNECT_TIMEOUT": "5"}
        self._run([os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir,
                   "-p", str(self.port), "-U", self.superuser, "-d", "postgres",
                   "-c", "CREATE ROLE %s LOGIN PASSWORD '%s'" % (self.user, self.password),
                   "-c", "CREATE DATABASE %s OWNER %s" % (self.database, self.user)],
                  "setup.log", deadline, env=env)

    def dsn(self):
        return "pgsql:host=%s;port=%d;dbname=%s" % (self.host, self.port, self.database)

    def env(self):
        return {
            "CORVATIDE_TEST_PGSQL_HOST": self.host,
            "CORVATIDE_TEST_PGSQL_PORT": str(self.port),
            "CORVATIDE_TEST_PGSQL_SOCKET_DIR": self.socket_dir,
            "CORVATIDE_TEST_PGSQL_USER": self.user,
            "CORVATIDE_TEST_PGSQL_PASSWORD": self.password,
            "CORVATIDE_TEST_PGSQL_DB": self.database,
            "CORVATIDE_TEST_PGSQL_DSN": self.dsn(),
        }


class Redis(Server):
    """Redis 7: nothing saved to disk, TCP and a Unix socket. Clients must
    authenticate with the test password (AUTH), unless password is None."""

    name = "redis"

    def __init__(self, timeout=60.0, extra_args=(), password=TEST_PASSWORD):
        super().__init__(timeout)
        self.redis_server = find_program("redis-server")
        self.extra_args = list(extra_args)
        self.password = password

    @property
    def socket(self):
        return self.path("redis.sock")

    def _command(self):
        command = [self.redis_server, "--port", str(self.port), "--bind", LOOPBACK, "--save", "", "--appendonly", "no",
                   "--unixsocket", self.socket, "--unixsocketperm", "700", "--dir", self.dir,
                   "--daemonize", "no", "--logfile", self.path("redis.log")]
        if self.password is not None:
            command += ["--requirepass", self.password]
        return command + self.extra_args

    def _pong(self, address, timeout):
        # With a password: AUTH, then PING; the answers may come in one read or two.
        request = b"PING\r\n"
        if self.password is not None:
            request = b"AUTH %s\r\n" % self.password.encode() + request
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(address)
            s.sendall(request)
            answer = b""
            while not answer.endswith(b"+PONG\r\n") and answer.count(b"\r\n") < request.count(b"\r\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                answer += chunk
        return answer.endswith(b"+PONG\r\n")

    def _ready(self, timeout):
        return all(self._pong(address, timeout) for address in ((LOOPBACK, self.port), self.socket))

    def env(self):
        env = {
            "CORVATIDE_TEST_REDIS_HOST": self.host,
            "CORVATIDE_TEST_REDIS_PORT": str(self.port),
            "CORVATIDE_TEST_REDIS_SOCKET": self.socket,
        }
        if self.password is not None:
            env["CORVATIDE_TEST_REDIS_PASSWORD"] = self.password
        return env


class Memcached(Server):
    """memcached 1.6 on TCP only: its Unix socket option turns TCP off. No UDP."""

    name = "memcached"

    def __init__(self, timeout=60.0):
        super().__init__(timeout)
        self.memcached = find_program("memcached")

    def _command(self):
        command = [self.memcached, "-l", LOOPBACK, "-p", str(self.port), "-U", "0", "-m", "64", "-c", "256"]
        if os.geteuid() == 0:
            command += ["-u", "root"]
        return command

    def _ready(self, timeout):
        return _ask((LOOPBACK, self.port), b"version\r\n", timeout).startswith(b"VERSION ")

    env_prefix = "CORVATIDE_TEST_MEMCACHED_"

    def env(self):
        return {self.env_prefix + "HOST": self.host, self.env_prefix + "PORT": str(self.port)}


class SecondMemcached(Memcached):
    """Another memcached, for clients that spread their keys over two servers."""

    name = "memcached2"
    env_prefix = "CORVATIDE_TEST_MEMCACHED2_"


class HttpsEcho(Server):
    """http_echo.py speaking HTTPS with the test certificate for localhost
    and 127.0.0.1 (tests/keys/localhost.pem); clients trust the test CA,
    whose file env() names."""

    name = "https_echo"
    keys = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "keys")

    def _command(self):
        return [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_echo.py"),
                "--port", str(self.port), "--tls", os.path.join(self.keys, "localhost.pem"),
                os.path.join(self.keys, "localhost.key")]

    def _ready(self, timeout):
        context = ssl.create_default_context(cafile=self.ca)
        with socket.create_connection((LOOPBACK, self.port), timeout=timeout) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET /fixed HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                return tls.recv(64).startswith(b"HTTP/1.1 200")

    @property
    def ca(self):
        return os.path.join(self.keys, "test-ca.pem")

    def env(self):
        return {"CORVATIDE_TEST_HTTPS_ECHO_PORT": str(self.port), "CORVATIDE_TEST_HTTPS_ECHO_CA": self.ca}


# Names used by with_servers.py and the phpt folders' SERVERS files.
SERVERS = {"mysql": MariaDB, "pgsql": PostgreSQL, "redis": Redis, "memcached": Memcached,
           "memcached2": SecondMemcached, "https_echo": HttpsEcho}


def start_all(servers):
    """Starts the given Server objects: their preparation (the data folders)
    in parallel threads, then each process from this thread. On any failure
    every one of them is stopped before the error is raised. Returns the
    seconds it took (each server's own time is in its startup_seconds)."""
    started = time.monotonic()
    errors = []

    def prepare(server):
        try:
            server.prepare()
        except BaseException as e:  # reported below, from this thread
            errors.append(e)

    threads = [threading.Thread(target=prepare, args=(s,)) for s in servers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    try:
        if errors:
            raise errors[0]
        for server in servers:
            server.launch()
        for server in servers:
            server.wait_until_ready()
    except BaseException:
        for server in servers:
            server.stop()
        raise
    return time.monotonic() - started
