#!/usr/bin/python3
"""What error reporting and the userland API cost, in instructions counted
by callgrind, in one run:

1. The engine's error path: 100,000 warnings raised under the error-control
   operator (@hex2bin('abc')), with the extension's error callback not
   installed ("corvatide.enable_error_callback" = 0), and installed in an
   untraced (unsampled) request and with tracing disabled. Each variant also
   runs a short loop: the figures of the warnings alone are the differences.
   Goal: <= 1.02 of the callback not installed.
2. corvatide_log() with 10 info pairs in a traced request (file reporter in
   a temporary folder): instructions per call, building and sending the
   event included. Goal: <= 10,000.

php.ini is not read (-n); the cloud metadata probe stays on loopback. A
benchmark, not a test.

Usage: bench/errors_api_instructions.py --extension build/dev/ext/corvatide.so
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wrap_instructions import find, instructions  # noqa: E402

WARNINGS = r"""<?php
$n = (int) $argv[1];
for ($i = 0; $i < $n; $i++) {
    @hex2bin('abc');
}
echo "done\n";
"""

LOGS = r"""<?php
$n = (int) $argv[1];
$info = [];
for ($k = 0; $k < 10; $k++) {
    $info["key$k"] = "value $k";
}
corvatide_start_trace('bench');
for ($i = 0; $i < $n; $i++) {
    corvatide_log('layer', 'label', $info, false);
}
corvatide_end_trace();
echo "done\n";
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--warnings", type=int, default=100000)
    parser.add_argument("--logs", type=int, default=10000)
    args = parser.parse_args()

    php = find("php8.2", "php")
    valgrind = find("valgrind")
    extension = ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"]
    folder = tempfile.mkdtemp(prefix="corvatide-errors-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1",
           "CORVATIDE_REPORTER": "file", "CORVATIDE_COLLECTOR": os.path.join(folder, "events.bson")}
    unsampled = "2B" + "A1" * 20 + "C0FFEE00C0FFEE00" + "00"
    try:
        for name, text in (("warnings.php", WARNINGS), ("logs.php", LOGS)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)

        variants = {
            "callback not installed": (extension + ["-d", "corvatide.enable_error_callback=0"],
                                       dict(env, HTTP_X_TRACE=unsampled)),
            "untraced (unsampled) request": (extension, dict(env, HTTP_X_TRACE=unsampled)),
            "tracing disabled": (extension + ["-d", "corvatide.tracing=disabled"], env),
        }
        short = max(args.warnings // 10, 1)
        cost = {}
        for name, (settings, variant_env) in variants.items():
            runs = [instructions(php, valgrind, folder, settings, "warnings.php", [count], variant_env, "done")
                    for count in (short + args.warnings, short)]
            cost[name] = runs[0] - runs[1]
        base = cost["callback not installed"]
        print("%d suppressed warnings, instructions of the error path (goal <= 1.02x):" % args.warnings)
        for name, value in cost.items():
            print("  %-30s %12d  %.4fx" % (name, value, value / base))

        # The file reporter samples every request; its writes are user-space
        # work that belongs to each event and is counted in.
        logs = extension + ["-d", "corvatide.use_custom_start_trace=1"]
        short = max(args.logs // 10, 1)
        long_run = instructions(php, valgrind, folder, logs, "logs.php", [short + args.logs], env, "done")
        short_run = instructions(php, valgrind, folder, logs, "logs.php", [short], env, "done")
        per_call = (long_run - short_run) / args.logs
        print("corvatide_log() with 10 info pairs, traced, file reporter: %.0f instructions per call (goal <= 10,000)"
              % per_call)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
