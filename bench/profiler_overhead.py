#!/usr/bin/python3
"""What the sampling profiler costs a request.

1. Profiling off: instructions of a call-heavy command-line script (a
   million trivial user-function calls), counted by callgrind, with the
   extension loaded (CLI enabled, the request traced, profiling off) against
   the extension absent, without and with opcache's tracing JIT. The calls
   alone are compared (a run without calls is subtracted), so start-up does
   not count. Goal <= 1.01 both ways; the JIT must stay on with the
   extension loaded (it would be refused if an executor hook were installed).
2. Profiling on: CPU time (user + system, all threads) of the same script
   made to run for about two seconds, profiled at 20 ms against not
   profiled, JIT on. Goal <= 1.02. Runs alternate and the median ratio is
   printed: the machine is shared.
3. The peer: Debian's php-excimer sampling the same script at 20 ms and at
   1 ms, against the same script without it. The extension's own interval
   has a floor of 20 ms (a shorter setting is raised to 20 ms), so at 1 ms
   only the peer's figure exists.

Every run reports to the file reporter in a temporary folder (the request
is traced, which profiling needs), with the cloud-metadata probe on
loopback. A benchmark, not a test.

Usage: bench/profiler_overhead.py --extension build/ext/corvatide.so [--rounds 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wrap_instructions import JIT, find  # noqa: E402
from wrap_instructions import instructions as callgrind_instructions  # noqa: E402

# The loop sits in a function: code at the top level of a script is not
# sampled (no named frame), and the tracing JIT inlines add_one into the
# loop's trace, whose back-edge is then where the samples are taken.
SCRIPT = """<?php
function add_one($x) { return $x + 1; }
function run($n) { $sum = 0; for ($i = 0; $i < $n; $i++) { $sum = add_one($sum); } return $sum; }
echo run((int) $argv[1]), "\\n";
"""

EXCIMER = """<?php
$p = new ExcimerProfiler();
$p->setPeriod((float) getenv('EXCIMER_PERIOD'));
$p->setEventType(EXCIMER_REAL);
$p->start();
require getenv('CALLS_SCRIPT');
$p->stop();
fprintf(STDERR, "excimer samples %d\\n", count($p->getLog()));
"""

EVENTS = {}


def environment():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_REPORTER": "file",
            "CORVATIDE_COLLECTOR": EVENTS["path"], "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1"}


def profiling_events():
    """Profiling events written so far (their "Spec" value, counted in the bytes)."""
    count = 0
    for name in os.listdir(os.path.dirname(EVENTS["path"])):
        if name.startswith("events"):
            with open(os.path.join(os.path.dirname(EVENTS["path"]), name), "rb") as f:
                count += f.read().count(b"profiling\0")
    return count


def instructions(php, valgrind, folder, settings, calls):
    return callgrind_instructions(php, valgrind, folder, settings, "calls.php", [calls], environment(), str(calls))


def cpu_seconds(cmd, folder, env):
    """User + system CPU of the child and all its threads."""
    proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        raise RuntimeError("php failed (status %d): %s" % (status, err))
    return usage.ru_utime + usage.ru_stime


def jit_on(php, folder, settings):
    check = os.path.join(folder, "jit.php")
    with open(check, "w") as f:
        f.write('<?php $s = opcache_get_status(); echo $s["jit"]["on"] ? "on" : "off";')
    result = subprocess.run([php, "-n"] + settings + [check], cwd=folder, env=environment(), capture_output=True,
                            text=True)
    return result.stdout.strip() == "on" and "incompatible" not in result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--calls", type=int, default=1000000)
    parser.add_argument("--cpu-calls", type=int, default=60000000, help="calls of the CPU runs (about 2 s, JIT on)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    php = find("php8.2", "php")
    valgrind = find("valgrind")
    extension = ["-d", "extension=" + os.path.abspath(args.extension), "-d", "corvatide.enable_cli=1"]
    folder = tempfile.mkdtemp(prefix="corvatide-profiler-bench-")
    EVENTS["path"] = os.path.join(folder, "events")
    try:
        calls_php = os.path.join(folder, "calls.php")
        with open(calls_php, "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(folder, "excimer.php"), "w") as f:
            f.write(EXCIMER)

        print("1. profiling off, instructions of %d calls (callgrind)" % args.calls, flush=True)
        for jit_name, jit in (("no JIT", []), ("JIT", JIT)):
            calls = {}
            for name, settings in (("absent", []),
                                   ("loaded", extension + ["-d", "corvatide.enable_profiling=0"])):
                full = instructions(php, valgrind, folder, jit + settings, args.calls)
                empty = instructions(php, valgrind, folder, jit + settings, 0)
                calls[name] = full - empty
            print("   %-6s absent %11d, loaded %11d: loaded/absent %.3f (goal <= 1.01)"
                  % (jit_name, calls["absent"], calls["loaded"], calls["loaded"] / calls["absent"]), flush=True)
        print("   JIT on with the extension loaded: %s"
              % ("yes" if jit_on(php, folder, JIT + extension + ["-d", "corvatide.enable_profiling=1"]) else "NO"))

        print("\n2. profiling on at 20 ms, CPU of %d calls with the JIT (median of %d rounds)"
              % (args.cpu_calls, args.rounds), flush=True)
        base = [php, "-n"] + JIT + extension
        ratios = []
        for _ in range(args.rounds):
            off = cpu_seconds(base + ["-d", "corvatide.enable_profiling=0", calls_php, str(args.cpu_calls)], folder,
                              environment())
            on = cpu_seconds(base + ["-d", "corvatide.enable_profiling=1", calls_php, str(args.cpu_calls)], folder,
                             environment())
            ratios.append(on / off)
            print("   off %.3f s, on %.3f s: %.3f" % (off, on, on / off), flush=True)
        print("   profiled/unprofiled CPU: %.3f (goal <= 1.02); profiling events sent: %d"
              % (statistics.median(ratios), profiling_events()))

        print("\n3. the peer, php-excimer, same script and JIT (median of %d rounds)" % args.rounds, flush=True)
        excimer = [php, "-n"] + JIT + ["-d", "extension=excimer", os.path.join(folder, "excimer.php")]
        plain = [php, "-n"] + JIT + [calls_php, str(args.cpu_calls)]
        for period in (0.02, 0.001):
            env = dict(environment(), EXCIMER_PERIOD=str(period), CALLS_SCRIPT=calls_php)
            peer = []
            for _ in range(args.rounds):
                alone = cpu_seconds(plain, folder, env)
                sampled = cpu_seconds(excimer + [str(args.cpu_calls)], folder, env)
                peer.append(sampled / alone)
            print("   excimer at %g ms: sampled/alone CPU %.3f" % (period * 1000, statistics.median(peer)), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
