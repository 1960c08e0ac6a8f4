#!/usr/bin/python3
"""Instructions of a call-heavy command-line script (a million trivial
user-function calls), counted by callgrind, with the extension absent and
loaded and enabled for the CLI (null reporter, run in a temporary folder).

The extension installs no execute hooks, so the calls themselves should cost
the same; what it adds is a fixed start-up (loading its libraries, the
library's start-up and the status event). Each variant also runs the script
with no calls, so that both figures are printed: the whole process, and the
calls alone (the difference of the two runs). Goal: <= 1.03. php.ini is not
read (-n): no opcache, no other extensions. A benchmark, not a test.

Usage: bench/php_cli_calls.py --extension build/dev/ext/corvatide.so [--calls 1000000]
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wrap_instructions import find  # noqa: E402,F401  (laravel_calls takes it from here)
from wrap_instructions import instructions as callgrind_instructions  # noqa: E402

SCRIPT = """<?php
function add_one($x) { return $x + 1; }
$n = (int) $argv[1];
$sum = 0;
for ($i = 0; $i < $n; $i++) { $sum = add_one($sum); }
echo $sum, "\\n";
"""


def instructions(php, valgrind, folder, settings, calls, runs=3, script="calls.php"):
    """The whole process's instructions for `calls` calls (null reporter).
    Under valgrind the JIT now and then leaves the calls to the interpreter
    (by where valgrind placed its buffer: three times the instructions, with
    or without the extension): the least of `runs` runs counts."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_REPORTER": "null"}
    return min(callgrind_instructions(php, valgrind, folder, settings, script, [calls], env, str(calls))
               for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--calls", type=int, default=1000000)
    args = parser.parse_args()

    php = find("php8.2", "php")
    valgrind = find("valgrind")
    variants = {
        "absent": [],
        "loaded": ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"],
    }
    folder = tempfile.mkdtemp(prefix="corvatide-cli-")
    try:
        with open(os.path.join(folder, "calls.php"), "w") as f:
            f.write(SCRIPT)
        total = {}
        calls_only = {}
        for name, settings in variants.items():
            full = instructions(php, valgrind, folder, settings, args.calls)
            empty = instructions(php, valgrind, folder, settings, 0)
            total[name] = full
            calls_only[name] = full - empty
            print("%-7s %12d instructions (%d calls), %12d without calls" % (name, full, args.calls, empty),
                  flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("\nwhole process loaded/absent: %.3f (goal <= 1.03)" % (total["loaded"] / total["absent"]))
    print("calls alone   loaded/absent: %.3f" % (calls_only["loaded"] / calls_only["absent"]))
    print("(start-up the extension adds: %d instructions)"
          % ((total["loaded"] - calls_only["loaded"]) - (total["absent"] - calls_only["absent"])))


if __name__ == "__main__":
    main()
