#!/usr/bin/python3
"""What outgoing HTTP tracing costs, in instructions counted by callgrind in
the PHP process, in one run: 1,000 curl requests (a new handle each, as most
scripts do) to the loopback echo server (tests/support/http_echo.py, its fixed answer), with
the extension absent, loaded in an untraced request (which still sends the
trace headers), and loaded in a traced request (file reporter in a temporary
folder). Each variant also runs with no requests: the figures of the
requests alone are the differences. Goals: untraced <= 1.02, traced <= 1.08
of absent. A fourth variant, absent but with the script sending headers as
long as the trace headers, tells what curl itself spends on formatting and
sending those bytes (about a third of a loopback request's instructions go
to building the request text): untraced against it shows what the
extension's own code costs.

php.ini is not read (-n). A benchmark, not a test. Run it in a private
network namespace (unshare -n) like the tests.

Usage: bench/curl_instructions.py --extension build/release/ext/corvatide.so [--requests 1000]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wrap_instructions import find, instructions  # noqa: E402
ECHO = os.path.join(os.path.dirname(HERE), "tests", "support", "http_echo.py")

REQUESTS = r"""<?php
$n = (int) $argv[1];
$url = $argv[2];
// The "same bytes" variant sends headers as long as the trace headers itself.
$extra = ($argv[3] ?? '') === 'same-bytes' ? ['X-Trace: 2B' . str_repeat('A', 58),
    'traceparent: 00-' . str_repeat('a', 32) . '-' . str_repeat('b', 16) . '-01',
    'tracestate: corvatide=' . str_repeat('b', 16) . '-01'] : [];
$bytes = 0;
for ($i = 0; $i < $n; $i++) {
    $ch = curl_init($url);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_setopt($ch, CURLOPT_HTTPHEADER, array_merge(['Accept: application/json'], $extra));
    $bytes += strlen(curl_exec($ch)) > 0 ? 1 : 0;
}
echo $bytes, "\n";
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--requests", type=int, default=1000)
    args = parser.parse_args()

    php = find("php8.2", "php")
    valgrind = find("valgrind")
    extension = ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"]
    curl = ["-d", "extension=curl"]
    folder = tempfile.mkdtemp(prefix="corvatide-curl-bench-")
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1",
                "CORVATIDE_COLLECTOR": os.path.join(folder, "events"), "CORVATIDE_REPORTER": "file",
                "CORVATIDE_TOKEN_BUCKET_CAPACITY": "1000000", "CORVATIDE_TOKEN_BUCKET_RATE": "1000000"}
    unsampled = "2B" + "A1" * 20 + "C0FFEE00C0FFEE00" + "00"
    variants = {
        "absent": (curl, {}),
        "same-bytes": (curl, {}),
        "untraced": (extension + curl, {"HTTP_X_TRACE": unsampled}),
        "traced": (extension + curl, {}),
    }
    server = subprocess.Popen(["/usr/bin/python3", ECHO], stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/fixed" % server.stdout.readline().strip()
        with open(os.path.join(folder, "requests.php"), "w") as f:
            f.write(REQUESTS)
        alone = {}
        for name, (settings, env) in variants.items():
            env = dict(base_env, **env)
            extra = ["same-bytes"] if name == "same-bytes" else []
            full = instructions(php, valgrind, folder, settings, "requests.php", [args.requests, url] + extra, env,
                                str(args.requests))
            empty = instructions(php, valgrind, folder, settings, "requests.php", [0, url] + extra, env, "0")
            alone[name] = full - empty
            print("%-8s %13d instructions, %13d of them the %d requests (%d per request)" % (
                name, full, alone[name], args.requests, alone[name] // args.requests), flush=True)
        print("requests alone: untraced/absent %.3f (goal <= 1.02), traced/absent %.3f (goal <= 1.08)"
              % (alone["untraced"] / alone["absent"], alone["traced"] / alone["absent"]), flush=True)
        print("against the same bytes sent by the script: untraced %.3f, traced %.3f"
              % (alone["untraced"] / alone["same-bytes"], alone["traced"] / alone["same-bytes"]), flush=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
