#!/usr/bin/python3
"""What wrapping costs, in instructions counted by callgrind, in one run:

1. 10,000 `SELECT 1` through PDO (mysql driver) and through mysqli against a
   local MariaDB, with the extension absent, loaded in an untraced request,
   and loaded in a traced request (file reporter in a temporary folder).
   Each variant also runs with no queries: the figures of the queries alone
   are the differences. Goals: untraced <= 1.01, traced <= 1.10 of absent.
2. A call-heavy script (a million calls of a trivial user function and of
   a wrapped internal method that takes no database round trip) with opcache
   and its tracing JIT on: the JIT must stay on with the extension loaded,
   and the calls cost <= 1.03 of absent.

The MariaDB comes from CORVATIDE_TEST_MYSQL_* (tests/phpt/inc/db.inc reads
the same): run it under tests/support/with_servers.py, which starts one.
php.ini is not read (-n). A benchmark, not a test.

Usage: tests/support/with_servers.py mysql -- \
         bench/wrap_instructions.py --extension build/dev/ext/corvatide.so [--queries 10000] [--calls 1000000]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

QUERIES = r"""<?php
$n = (int) $argv[1];
$family = $argv[2];
$env = fn ($name, $default) => getenv("CORVATIDE_TEST_MYSQL_$name") ?: $default;
[$host, $port, $user, $password, $dbname] = [$env('HOST', '127.0.0.1'), (int) $env('PORT', '3306'),
    $env('USER', 'corvatide'), $env('PASSWORD', 'corvatide-test'), $env('DB', 'corvatide_test')];
if ($family === 'pdo') {
    $db = new PDO("mysql:host=$host;port=$port;dbname=$dbname", $user, $password);
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $sum += $db->query('SELECT 1')->fetchColumn();
    }
} else {
    $link = new mysqli($host, $user, $password, $dbname, $port);
    $sum = 0;
    for ($i = 0; $i < $n; $i++) {
        $sum += $link->query('SELECT 1')->fetch_row()[0];
    }
}
echo $sum, "\n";
"""

# PDO::commit outside a transaction throws at once: a wrapped internal
# method that never reaches a server. Its wrapper runs (untraced) every time.
CALLS = r"""<?php
function add_one($x) { return $x + 1; }
$n = (int) $argv[1];
$db = new PDO('sqlite::memory:');
$sum = 0;
for ($i = 0; $i < $n; $i++) {
    $sum = add_one($sum);
    if ($i % 100 === 0) {
        try { $db->commit(); } catch (PDOException $e) { }
    }
}
$status = opcache_get_status(false);
echo $sum, ' ', ($status['jit']['on'] ?? false) ? 'jit' : 'nojit', "\n";
"""

JIT = ["-d", "zend_extension=opcache", "-d", "opcache.enable_cli=1", "-d", "opcache.jit=tracing",
       "-d", "opcache.jit_buffer_size=64M"]


def find(name, *fallbacks):
    for candidate in (name,) + fallbacks:
        path = shutil.which(candidate)
        if path:
            return path
    sys.exit("%s is not installed (scripts/setup installs it)" % name)


def instructions(php, valgrind, folder, settings, script, args, env, expect):
    out = os.path.join(folder, "callgrind.out")
    # The JIT writes code that it then runs: valgrind must watch for that, or
    # it goes on running what it translated before.
    command = [valgrind, "--tool=callgrind", "--smc-check=all-non-file", "--callgrind-out-file=" + out, php, "-n"]
    command += settings + [os.path.join(folder, script)] + [str(a) for a in args]
    result = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True)
    if result.returncode != 0 or result.stdout.strip() != expect:
        raise RuntimeError("php failed (status %d), wanted %r:\n%s%s"
                           % (result.returncode, expect, result.stdout, result.stderr))
    with open(out) as f:
        found = re.search(r"^(?:summary|totals):\s+(\d+)", f.read(), re.M)
    os.unlink(out)
    return int(found.group(1))


def full_and_alone(php, valgrind, folder, settings, script, count, rest, env, suffix=""):
    """The instructions of `script` making `count` calls, and those of the
    calls alone: less a run making none. The script prints the count, then
    `suffix`."""
    full = instructions(php, valgrind, folder, settings, script, [count] + rest, env, "%d%s" % (count, suffix))
    empty = instructions(php, valgrind, folder, settings, script, [0] + rest, env, "0" + suffix)
    return full, full - empty


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--calls", type=int, default=1000000)
    args = parser.parse_args()

    php = find("php8.2", "php")
    valgrind = find("valgrind")
    extension = ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"]
    databases = ["-d", "extension=mysqlnd", "-d", "extension=mysqli", "-d", "extension=pdo",
                 "-d", "extension=pdo_mysql", "-d", "extension=pdo_sqlite"]
    folder = tempfile.mkdtemp(prefix="corvatide-wrap-bench-")
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1"}
    base_env.update({k: v for k, v in os.environ.items() if k.startswith("CORVATIDE_TEST_")})
    unsampled = "2B" + "A1" * 20 + "C0FFEE00C0FFEE00" + "00"
    variants = {
        "absent": (databases, {}),
        "untraced": (extension + databases, {"CORVATIDE_REPORTER": "file", "HTTP_X_TRACE": unsampled}),
        "traced": (extension + databases, {"CORVATIDE_REPORTER": "file"}),
    }
    try:
        for name, text in (("queries.php", QUERIES), ("calls.php", CALLS)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        if "CORVATIDE_TEST_MYSQL_PORT" in os.environ:
            for family in ("pdo", "mysqli"):
                alone = {}
                for name, (settings, env) in variants.items():
                    env = dict(base_env, **env, CORVATIDE_COLLECTOR=os.path.join(folder, "events"))
                    full, alone[name] = full_and_alone(php, valgrind, folder, settings, "queries.php", args.queries,
                                                       [family], env)
                    print("%-6s %-8s %13d instructions, %13d of them the %d queries" % (
                        family, name, full, alone[name], args.queries), flush=True)
                print("%-6s queries alone: untraced/absent %.3f (goal <= 1.01), traced/absent %.3f (goal <= 1.10)\n"
                      % (family, alone["untraced"] / alone["absent"], alone["traced"] / alone["absent"]), flush=True)
        else:
            print("no CORVATIDE_TEST_MYSQL_PORT (tests/support/with_servers.py mysql): no database part\n")

        alone = {}
        for name in ("absent", "untraced"):
            settings, env = variants[name]
            env = dict(base_env, **env, CORVATIDE_COLLECTOR=os.path.join(folder, "events"))
            full, alone[name] = full_and_alone(php, valgrind, folder, JIT + settings, "calls.php", args.calls, [], env,
                                               " jit")
            print("JIT    %-8s %13d instructions, %13d of them the calls (JIT on)" % (name, full, alone[name]),
                  flush=True)
        print("JIT    calls alone: loaded/absent %.3f (goal <= 1.03)" % (alone["untraced"] / alone["absent"]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
