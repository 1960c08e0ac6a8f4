#!/usr/bin/python3
"""What Laravel tracing costs the calls of a script that is not Laravel: the
call-heavy command-line script of php_cli_calls.py (a million trivial
user-function calls), instructions counted by callgrind, with the extension
absent, loaded with "corvatide.enable_laravel_tracing" off at system level
(nothing is rewritten), and loaded with it on (the functions the Laravel
hooks name are rewritten as they compile: here none). Each variant runs with opcache and its tracing
JIT on and off; the script with no calls is subtracted, so the ratios are of
the calls alone. Goal: off/absent <= 1.01 with the JIT still on (checked
through opcache_get_status()). Then the same calls of a method named `get`,
a name the Laravel hooks know: with Laravel tracing on, such a method is
rewritten and each of its calls checks, twice, whether the Laravel constant
is defined. A benchmark, not a test.

The null reporter sends nothing; run it inside a private network namespace
all the same (the cloud-metadata probe of start-up stays on loopback then):
  unshare -n bash -c 'ip link set lo up && exec bench/laravel_calls.py --extension build/release/ext/corvatide.so'
Options: --calls N (default 1000000).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import php_cli_calls  # noqa: E402  (the script and its callgrind run)

# The calls of php_cli_calls.py, of a method whose name a Laravel hook knows.
HOOKED_NAME_SCRIPT = """<?php
class Row { private $v = 1; function get($x) { return $this->v + $x; } }
$n = (int) $argv[1];
$row = new Row;
$sum = 0;
for ($i = 0; $i < $n; $i++) { $sum = $row->get($sum); }
echo $n, "\\n";
"""

JIT = ["-d", "zend_extension=opcache", "-d", "opcache.enable_cli=1", "-d", "opcache.jit=tracing",
       "-d", "opcache.jit_buffer_size=64M"]


def jit_on(php, settings):
    code = 'echo json_encode(opcache_get_status()["jit"]["on"] ?? false);'
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_REPORTER": "null"}
    result = subprocess.run([php, "-n"] + settings + ["-r", code], env=env, capture_output=True, text=True)
    return result.stdout.strip() == "true"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--calls", type=int, default=1000000)
    args = parser.parse_args()

    php = php_cli_calls.find("php8.2", "php")
    valgrind = php_cli_calls.find("valgrind")
    loaded = ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"]
    variants = {
        "absent": [],
        "laravel off": loaded + ["-d", "corvatide.enable_laravel_tracing=0"],
        "laravel on": loaded + ["-d", "corvatide.enable_laravel_tracing=1"],
    }
    folder = tempfile.mkdtemp(prefix="corvatide-laravel-")
    calls = {}
    try:
        with open(os.path.join(folder, "calls.php"), "w") as f:
            f.write(php_cli_calls.SCRIPT)
        with open(os.path.join(folder, "get_calls.php"), "w") as f:
            f.write(HOOKED_NAME_SCRIPT)
        for script in ("calls.php", "get_calls.php"):
            for engine, extra in (("jit", JIT), ("no jit", [])):
                for name, settings in variants.items():
                    settings = extra + settings
                    full = php_cli_calls.instructions(php, valgrind, folder, settings, args.calls, script=script)
                    empty = php_cli_calls.instructions(php, valgrind, folder, settings, 0, script=script)
                    calls[script, engine, name] = full - empty
                    note = ""
                    if engine == "jit":
                        note = ", JIT on" if jit_on(php, settings) else ", JIT OFF"
                    print("%-13s %-7s %-12s %12d instructions for %d calls%s"
                          % (script, engine, name, full - empty, args.calls, note), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print()
    for script, goal in (("calls.php", " (goal <= 1.01)"), ("get_calls.php", "")):
        for engine in ("jit", "no jit"):
            absent = calls[script, engine, "absent"]
            print("%-13s %-7s laravel off/absent: %.3f%s   laravel on/absent: %.3f"
                  % (script, engine, calls[script, engine, "laravel off"] / absent, goal,
                     calls[script, engine, "laravel on"] / absent))


if __name__ == "__main__":
    main()
