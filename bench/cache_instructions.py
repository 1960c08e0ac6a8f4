#!/usr/bin/python3
"""What the cache spans cost, in instructions of the PHP process counted by
callgrind, in one run: 10,000 `get` calls through phpredis to a local Redis
and through php-memcached to a local memcached, with the extension absent,
loaded in an untraced request, and loaded in a traced request (file
reporter in a temporary folder); memcached traced also with
"corvatide.enable_memcached_hosts" off (no getServerByKey per call). Each
variant also runs with no calls: the figures of the calls alone are the
differences. Goals: untraced <= 1.01, traced <= 1.10 of absent.

The servers come from CORVATIDE_TEST_REDIS_* and CORVATIDE_TEST_MEMCACHED_*
(tests/phpt/inc/db.inc reads the same): run it under
tests/support/with_servers.py, which starts them. php.ini is not read (-n).
A benchmark, not a test.

Usage: tests/support/with_servers.py redis memcached -- \
         bench/cache_instructions.py --extension build/dev/ext/corvatide.so [--gets 10000]
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wrap_instructions import find, full_and_alone  # noqa: E402

GETS = r"""<?php
$n = (int) $argv[1];
$family = $argv[2];
$env = fn ($name, $default) => getenv("CORVATIDE_TEST_$name") ?: $default;
if ($family === 'redis') {
    $cache = new Redis();
    $cache->connect($env('REDIS_HOST', '127.0.0.1'), (int) $env('REDIS_PORT', '6379'));
    if ($password = getenv('CORVATIDE_TEST_REDIS_PASSWORD')) {
        $cache->auth($password);
    }
} else {
    $cache = new Memcached();
    $cache->addServer($env('MEMCACHED_HOST', '127.0.0.1'), (int) $env('MEMCACHED_PORT', '11211'));
}
$cache->set('bench-key', 'bench-value');
$hits = 0;
for ($i = 0; $i < $n; $i++) {
    if ($cache->get('bench-key') === 'bench-value') {
        $hits++;
    }
}
echo $hits, "\n";
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--gets", type=int, default=10000)
    args = parser.parse_args()
    for variable, server in (("CORVATIDE_TEST_REDIS_PORT", "redis"), ("CORVATIDE_TEST_MEMCACHED_PORT", "memcached")):
        if variable not in os.environ:
            sys.exit("no %s: run under tests/support/with_servers.py redis memcached" % variable)

    php = find("php8.2", "php")
    valgrind = find("valgrind")
    extension = ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"]
    caches = ["-d", "extension=igbinary", "-d", "extension=msgpack", "-d", "extension=redis",
              "-d", "extension=memcached"]
    folder = tempfile.mkdtemp(prefix="corvatide-cache-bench-")
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1"}
    base_env.update({k: v for k, v in os.environ.items() if k.startswith("CORVATIDE_TEST_")})
    unsampled = "2B" + "A1" * 20 + "C0FFEE00C0FFEE00" + "00"
    no_hosts = ["-d", "corvatide.enable_memcached_hosts=0"]
    variants = {
        "absent": (caches, {}),
        "untraced": (extension + caches, {"CORVATIDE_REPORTER": "file", "HTTP_X_TRACE": unsampled}),
        "traced": (extension + caches, {"CORVATIDE_REPORTER": "file"}),
        "traced, hosts off": (extension + caches + no_hosts, {"CORVATIDE_REPORTER": "file"}),
    }
    try:
        with open(os.path.join(folder, "gets.php"), "w") as f:
            f.write(GETS)
        for family in ("redis", "memcached"):
            alone = {}
            for name, (settings, env) in variants.items():
                if "hosts" in name and family != "memcached":
                    continue
                env = dict(base_env, **env, CORVATIDE_COLLECTOR=os.path.join(folder, "events"))
                full, alone[name] = full_and_alone(php, valgrind, folder, settings, "gets.php", args.gets, [family],
                                                   env)
                print("%-9s %-17s %13d instructions, %13d of them the %d gets" % (
                    family, name, full, alone[name], args.gets), flush=True)
            print("%-9s gets alone: untraced/absent %.3f (goal <= 1.01), traced/absent %.3f (goal <= 1.10)" % (
                family, alone["untraced"] / alone["absent"], alone["traced"] / alone["absent"]), flush=True)
            if "traced, hosts off" in alone:
                print("%-9s hosts on: traced/absent %.3f; hosts off: traced/absent %.3f" % (
                    family, alone["traced"] / alone["absent"], alone["traced, hosts off"] / alone["absent"]),
                    flush=True)
            print(flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
