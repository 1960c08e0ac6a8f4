#!/usr/bin/python3
"""What Laravel tracing costs the calls of a script that is not Laravel: the
call-heavy command-line script of php_cli_calls.py (a million trivial
user-function calls), instructions counted by callgrind, with the extension
absent, loaded with "corvatide.enable_laravel_tracing" off at system level
(nothing is rewritten), and loaded with it on (the functions the Laravel
hooks name are rewritten as they compile: here none). Each variant runs with opcache and its tracing
JIT on and off; the script with no calls is subtracted, so the ratios are of
the calls alone. Goal: off/absent <= 1.01 with the JIT still on (checked
through opcache_get_status()). A benchmark, not a test.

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
        for engine, extra in (("jit", JIT), ("no jit", [])):
            for name, settings in variants.items():
                settings = extra + settings
                full = php_cli_calls.instructions(php, valgrind, folder, settings, args.calls)
                empty = php_cli_calls.instructions(php, valgrind, folder, settings, 0)
                calls[engine, name] = full - empty
                note = ""
                if engine == "jit":
                    note = ", JIT on" if jit_on(php, settings) else ", JIT OFF"
                print("%-7s %-12s %12d instructions for %d calls%s" % (engine, name, full - empty, args.calls, note),
                      flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print()
    for engine in ("jit", "no jit"):
        absent = calls[engine, "absent"]
        print("%-7s laravel off/absent: %.3f (goal <= 1.01)   laravel on/absent: %.3f"
              % (engine, calls[engine, "laravel off"] / absent, calls[engine, "laravel on"] / absent))


if __name__ == "__main__":
    main()
