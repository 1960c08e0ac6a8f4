#!/usr/bin/python3
"""servers.py and with_servers.py, checked with the servers' own clients:
each server lets the test user in (and nobody else), a server that cannot
start says why, and nothing is left running or on disk afterwards."""

import os
import socket
import ssl
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import servers  # noqa: E402


def processes_mentioning(text):
    """Pids of live processes whose command line contains text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def refused(port):
    try:
        socket.create_connection((servers.LOOPBACK, port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def mariadb(db, *args, user=None, password=None):
    command = ["mariadb", "--no-defaults", "-u", user or db.user, "-p" + (password or db.password),
               "-N", "-B"] + list(args) + [db.database]
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


def psql(pg, host, password=None):
    env = {"PATH": "/usr/bin:/bin", "PGPASSWORD": password or pg.password}
    command = [os.path.join(servers.POSTGRES_BIN, "psql"), "-X", "-A", "-t", "-h", host, "-p", str(pg.port),
               "-U", pg.user, "-d", pg.database, "-c", "SELECT current_user || ' ' || current_database()"]
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=30)


def ask(address, request):
    return servers._ask(address, request, 5.0)


class ServersTest(unittest.TestCase):
    def assert_gone(self, server_or_folder, port=None):
        """Nothing left of a server: its process (and, for PostgreSQL, its
        children, which name the folder), its folder, its port."""
        if isinstance(server_or_folder, servers.Server):
            pid, folder, port = server_or_folder.pid_seen, server_or_folder.folder_seen, server_or_folder.port
            self.assertFalse(os.path.exists("/proc/%d" % pid), "process %d left running" % pid)
        else:
            folder = server_or_folder
        self.assertFalse(os.path.exists(folder), "folder left behind")
        self.assertEqual(processes_mentioning(folder), [], "processes left running")
        self.assertTrue(refused(port), "port still open")

    def remember(self, server):
        server.pid_seen, server.folder_seen = server.process.pid, server.dir

    def test_mariadb_lets_the_test_user_in_and_no_one_else(self):
        with servers.MariaDB() as db:
            self.remember(db)
            port = db.port
            for where in (["-h", db.host, "-P", str(db.port)], ["-S", db.socket]):
                done = mariadb(db, *where, "-e", "SELECT CURRENT_USER(), DATABASE()")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, r"^corvatide@(%|localhost)\tcorvatide_test\n$")
            self.assertNotEqual(mariadb(db, "-h", db.host, "-P", str(port), password="wrong").returncode, 0)
            anonymous = subprocess.run(["mariadb", "--no-defaults", "-h", db.host, "-P", str(port), "-u", "",
                                        "-e", "SELECT 1"], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(anonymous.returncode, 0, "anonymous user let in")
        self.assert_gone(db)

    def test_postgresql_lets_the_test_user_in_with_its_password(self):
        with servers.PostgreSQL() as pg:
            self.remember(pg)
            for host in (pg.host, pg.socket_dir):
                done = psql(pg, host)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "corvatide corvatide_test\n")
            self.assertIn("password authentication failed", psql(pg, pg.host, password="wrong").stderr)
        self.assert_gone(pg)

    def test_redis_and_memcached_answer(self):
        with servers.Redis() as redis, servers.Memcached() as cache:
            self.remember(redis)
            self.remember(cache)
            self.assertTrue(ask((redis.host, redis.port), b"PING\r\n").startswith(b"-NOAUTH"))
            self.assertTrue(redis._pong((redis.host, redis.port), 5.0))
            self.assertTrue(redis._pong(redis.socket, 5.0))
            stored = ask((cache.host, cache.port), b"set k 0 60 2\r\nhi\r\nget k\r\n")
            self.assertTrue(stored.startswith(b"STORED\r\n"), stored)
        self.assert_gone(redis)
        self.assert_gone(cache)

    def test_https_echo_answers_over_tls_for_the_test_ca_only(self):
        with servers.HttpsEcho() as echo:
            self.remember(echo)
            self.assertTrue(echo._ready(5.0))
            untrusting = ssl.create_default_context()
            with socket.create_connection((servers.LOOPBACK, echo.port), timeout=5) as raw:
                with self.assertRaises(ssl.SSLCertVerificationError):
                    untrusting.wrap_socket(raw, server_hostname="localhost")
        self.assert_gone(echo)

    def test_a_server_that_cannot_start_says_why(self):
        server = servers.Redis(extra_args=["--no-such-directive", "1"])
        with self.assertRaises(servers.ServerError) as raised:
            server.start()
        message = str(raised.exception)
        self.assertIn("redis exited with status", message)
        self.assertIn("no-such-directive", message)  # from the server's own log
        self.assertIsNone(server.dir)

    def test_launcher_passes_coordinates_and_the_exit_status(self):
        check = ("import os, socket, sys\n"
                 "port = int(os.environ['CORVATIDE_TEST_MEMCACHED_PORT'])\n"
                 "socket.create_connection(('127.0.0.1', port)).close()\n"
                 "print(os.environ['CORVATIDE_TEST_REDIS_SOCKET'], port)\n"
                 "sys.exit(7)\n")
        done = subprocess.run([sys.executable, os.path.join(HERE, "with_servers.py"), "redis", "memcached", "--",
                               sys.executable, "-c", check], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 7, done.stderr)
        redis_socket, port = done.stdout.split()
        self.assert_gone(os.path.dirname(redis_socket), int(port))
        self.assertIn("started redis", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
