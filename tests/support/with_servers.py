#!/usr/bin/python3
"""Runs a command with private database and cache servers around it.

    with_servers.py mysql pgsql -- run-tests.php ...
    with_servers.py --print-env redis -- true

Starts the named servers (mysql = MariaDB, pgsql = PostgreSQL, redis,
memcached, memcached2 = a second memcached, https_echo = the HTTPS echo
server; see servers.py) once, passes
their coordinates to the command as CORVATIDE_TEST_* environment variables,
waits for it and stops the servers, however the command ends. Exits with the command's status (1 when a server
does not start, with its log on stderr).
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402


def usage(message):
    sys.stderr.write("with_servers.py: %s\nusage: with_servers.py [--print-env] SERVER... -- COMMAND [ARG...]\n"
                     "servers: %s\n" % (message, ", ".join(sorted(servers.SERVERS))))
    sys.exit(2)


def main(argv):
    if "--" not in argv:
        usage("no command")
    split = argv.index("--")
    names, command = argv[:split], argv[split + 1:]
    print_env = "--print-env" in names
    names = [n for n in names if n != "--print-env"]
    unknown = [n for n in names if n not in servers.SERVERS]
    if unknown or not command:
        usage("unknown server %s" % ", ".join(unknown) if unknown else "no command")

    # A signal to this launcher (ctest's time-out, Ctrl-C) still stops the servers.
    def leave(signum, frame):
        raise SystemExit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, leave)

    running = [servers.SERVERS[name]() for name in dict.fromkeys(names)]
    try:
        try:
            elapsed = servers.start_all(running)
        except servers.ServerError as e:
            sys.stderr.write("with_servers.py: %s\n" % e)
            return 1
        env = dict(os.environ)
        for server in running:
            env.update(server.env())
        if running:
            sys.stderr.write("with_servers.py: started %s in %.2f s\n" % (
                ", ".join("%s (%.2f s)" % (s.name, s.startup_seconds) for s in running), elapsed))
        if print_env:
            for server in running:
                for key, value in sorted(server.env().items()):
                    sys.stderr.write("  %s=%s\n" % (key, value))
        child = subprocess.Popen(command, env=env)
        try:
            return child.wait()
        finally:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    finally:
        started = time.monotonic()
        for server in running:
            server.stop()
        if running and time.monotonic() - started > 5:
            sys.stderr.write("with_servers.py: stopping took %.1f s\n" % (time.monotonic() - started))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
