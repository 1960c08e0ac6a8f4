#!/usr/bin/python3
"""Start-up and exit of `php -r 'echo 1;'` with the extension enabled for the
CLI (corvatide.enable_cli=1, the collector "ssl" reporter) against the
extension absent: wall time (median of repeated runs) and instructions
(callgrind, every thread of the process), with the collector

  healthy       the local collector (tools/collector) on loopback
  port closed   a loopback port nothing listens on
  unresolvable  a name under the reserved .invalid domain
  stalled       a loopback listener that accepts and never answers TLS
  system CAs    port closed, and no trusted-certificates file: the
                system's certificate authorities are used instead

Prints each against absent; goal: wall time <= 1.5x absent, healthy or
unreachable. Runs itself inside a private network namespace (unshare -n,
root): nothing leaves the machine, the cloud-metadata probe goes to a closed
loopback port. A benchmark, not a test.

Usage: bench/cli_startup.py --extension build/release/ext/corvatide.so \\
           --collector-bin build/release/tools/collector/corvatide-collector [--runs 15]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
KEYS = os.path.join(HERE, "..", "tests", "keys")
sys.path.insert(0, SUPPORT)


def in_private_network():
    if os.environ.get("CORVATIDE_BENCH_NETNS") == "1":
        return
    os.environ["CORVATIDE_BENCH_NETNS"] = "1"
    command = " ".join("'%s'" % a.replace("'", "'\\''") for a in [sys.executable] + sys.argv)
    os.execvp("unshare", ["unshare", "-n", "bash", "-c", "ip link set lo up && exec " + command])


def find(name):
    path = shutil.which(name)
    if not path:
        sys.exit("%s is not installed" % name)
    return path


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Silent:
    """stall_listener.py without a relay: never answers."""

    def __init__(self, folder):
        port_file = os.path.join(folder, "silent.port")
        self.process = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "stall_listener.py"),
                                         "--port-file", port_file])
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline:
                raise RuntimeError("the silent listener did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.process.terminate()
        self.process.wait()


def php_command(php, extension):
    command = [php, "-n"]
    if extension:
        command += ["-d", "extension=" + extension, "-d", "corvatide.enable_cli=1"]
    return command + ["-r", "echo 1;"]


def environment(collector, trusted=True):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1",
           "CORVATIDE_SERVICE_KEY": "bench-key:cli"}
    if trusted:
        env["CORVATIDE_TRUSTEDPATH"] = os.path.join(KEYS, "test-ca.pem")
    if collector:
        env["CORVATIDE_COLLECTOR"] = collector
    return env


def run_once(command, env):
    start = time.monotonic()
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    took = time.monotonic() - start
    if result.returncode != 0 or result.stdout != "1":
        raise RuntimeError("php failed (status %d): %s%s" % (result.returncode, result.stdout, result.stderr))
    return took


def instructions(valgrind, folder, command, env):
    out = os.path.join(folder, "callgrind.out")
    result = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=" + out] + command, env=env,
                            capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError("callgrind failed:\n%s" % result.stderr[-2000:])
    with open(out) as f:
        found = re.search(r"^(?:summary|totals):\s+(\d+)", f.read(), re.M)
    os.unlink(out)
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--collector-bin", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    in_private_network()

    import collector_process

    php = find("php8.2") if shutil.which("php8.2") else find("php")
    valgrind = None if args.no_callgrind else find("valgrind")
    extension = os.path.abspath(args.extension)
    folder = tempfile.mkdtemp(prefix="corvatide-cli-startup-")
    collector = collector_process.Collector(os.path.abspath(args.collector_bin), 1000000)
    silent = Silent(folder)
    cases = [
        ("absent", None, None),
        ("healthy", extension, "localhost:%d" % collector.port),
        ("port closed", extension, "localhost:%d" % free_port()),
        ("unresolvable", extension, "collector.unresolvable.invalid:443"),
        ("stalled", extension, "localhost:%d" % silent.port),
        ("system CAs", extension, "localhost:%d" % free_port()),
    ]
    results = {}
    try:
        for name, ext, address in cases:
            command = php_command(php, ext)
            env = environment(address, trusted=name != "system CAs")
            runs = args.runs if name != "stalled" else max(3, args.runs // 5)
            times = [run_once(command, env) for _ in range(runs)]
            wall = statistics.median(times)
            count = instructions(valgrind, folder, command, env) if valgrind else 0
            results[name] = (wall, count)
            print("%-13s wall %8.1f ms (median of %d)   %12d instructions" % (name, wall * 1000, runs, count),
                  flush=True)
    finally:
        silent.stop()
        collector.stop()
        collector.cleanup()
        shutil.rmtree(folder, ignore_errors=True)

    absent_wall, absent_count = results["absent"]
    print("\nagainst absent     wall    instructions   (goal: wall <= 1.5x healthy or unreachable)")
    for name, _, _ in cases[1:]:
        wall, count = results[name]
        print("%-13s  %8.2fx   %10.2fx   (+%d instructions)" % (
            name, wall / absent_wall, count / absent_count if absent_count else 0, count - absent_count))


if __name__ == "__main__":
    main()
