#!/usr/bin/python3
"""Throughput of a hello-world PHP script under nginx + php-fpm (two workers),
measured with wrk, with the extension absent and loaded:

  untraced  the extension with the null reporter (nothing is sampled)
  traced    the extension with the UDP reporter sending to a loopback port,
            token buckets wide open so that every request is traced

Prints requests per second and the ratios to the run without the extension
(goals: untraced >= 0.99, traced >= 0.95). A benchmark, not a test: it never
fails on the figures.

It also prints the servers' CPU time per request (php-fpm user and kernel,
nginx), from the processes' clock ticks: the kernel time the traced run adds
to php-fpm is what sending its events costs (the UDP reporter sends each
event as a datagram from the request), and bounds what the traced ratio can
reach whatever the extension's own code costs.

All three stacks run at once on loopback ports and wrk visits them in turns,
so that drifts of the machine hit all of them alike; each round's ratio is
taken against that round's run without the extension, and the median of
the rounds is printed. With two or more CPUs the servers (nginx and
php-fpm) share CPU 0 and the load generator and the UDP receiver run on CPU
1, as a load generator and a local agent would run elsewhere: the figure is
then the web server's own throughput, not the client's. The UDP receiver
drains its socket every few milliseconds instead of waking for each
datagram.

Usage: bench/php_fpm_bench.py --extension build/dev/ext/corvatide.so
           [--seconds 4] [--rounds 7] [--connections 8] [--no-pin]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import stack  # noqa: E402

SERVER_CPU = 0
CLIENT_CPU = 1


def wrk(port, seconds, connections, pin):
    command = [shutil.which("wrk") or "/usr/bin/wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
               "http://127.0.0.1:%d/hello" % port]
    if pin:
        command = ["taskset", "-c", str(CLIENT_CPU)] + command
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        raise RuntimeError("wrk saw failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def process_tree(root):
    """root and all its descendants' process ids."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        parent = int(text[text.rfind(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_seconds(pids):
    """(user, kernel) seconds the processes have used, 0 for vanished ones."""
    user = kernel = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        user += int(fields[11])
        kernel += int(fields[12])
    ticks = os.sysconf("SC_CLK_TCK")
    return user / ticks, kernel / ticks


def server_cpu(web):
    """CPU seconds so far: php-fpm user, php-fpm kernel, nginx (both)."""
    fpm_user, fpm_kernel = cpu_seconds(process_tree(web.fpm.pid))
    return fpm_user, fpm_kernel, sum(cpu_seconds(process_tree(web.nginx.pid)))


def pin_servers(web):
    for root in (web.fpm.pid, web.nginx.pid):
        for pid in process_tree(root):
            for thread in os.listdir("/proc/%d/task" % pid):
                os.sched_setaffinity(int(thread), {SERVER_CPU})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--no-pin", action="store_true", help="let the scheduler place every process")
    args = parser.parse_args()
    pin = not args.no_pin and (os.cpu_count() or 1) >= 2
    if pin:
        os.sched_setaffinity(0, {CLIENT_CPU})  # the UDP receiver's thread too

    sink = stack.UdpSink(poll_interval=0.01)
    variants = {name: stack.hello_stack(name, args.extension, sink.port) for name in stack.HELLO_VARIANTS}
    rates = {name: [] for name in variants}
    ratios = {name: [] for name in variants}
    cpu = {name: [] for name in variants}  # per round: µs per request (fpm user, fpm kernel, nginx)
    try:
        for web in variants.values():
            web.start()
            if pin:
                pin_servers(web)
        for web in variants.values():  # warm-up: workers forked, reporters created
            wrk(web.http_port, 1, args.connections, pin)
        for round_no in range(args.rounds):
            for name, web in variants.items():
                before = sink.count
                cpu_before = server_cpu(web)
                rate = wrk(web.http_port, args.seconds, args.connections, pin)
                requests = rate * args.seconds
                cpu[name].append([(b - a) / requests * 1e6 for a, b in zip(cpu_before, server_cpu(web))])
                rates[name].append(rate)
                ratios[name].append(rate / rates["absent"][-1])
                extra = ", %d events received" % (sink.count - before) if name == "traced" else ""
                print("round %d  %-9s %9.1f requests/s  ratio %.3f%s"
                      % (round_no + 1, name, rate, ratios[name][-1], extra), flush=True)
        for name, web in variants.items():
            check = web.request("/hello")
            print("%-9s X-Trace of a check request: %s" % (name, check.header("X-Trace")))
    finally:
        for web in variants.values():
            web.stop()
            web.cleanup()
        sink.close()

    median = {name: statistics.median(values) for name, values in rates.items()}
    print("\n%s; median requests/s: absent %.1f, untraced %.1f, traced %.1f"
          % ("servers on CPU %d, wrk and receiver on CPU %d" % (SERVER_CPU, CLIENT_CPU) if pin else "no pinning",
             median["absent"], median["untraced"], median["traced"]))
    print("ratio untraced/absent: %.3f (goal >= 0.99; median of the rounds' ratios)" % statistics.median(ratios["untraced"]))
    print("ratio traced/absent:   %.3f (goal >= 0.95; median of the rounds' ratios)" % statistics.median(ratios["traced"]))

    per_request = {name: [statistics.median(r[i] for r in rounds) for i in range(3)] for name, rounds in cpu.items()}
    print("\nserver CPU per request, median of the rounds (µs):")
    for name, (fpm_user, fpm_kernel, nginx) in per_request.items():
        print("  %-9s php-fpm user %5.1f  kernel %5.1f   nginx %5.1f   total %5.1f"
              % (name, fpm_user, fpm_kernel, nginx, fpm_user + fpm_kernel + nginx))
    absent_total = sum(per_request["absent"])
    sending = per_request["traced"][1] - per_request["untraced"][1]
    print("php-fpm kernel time the traced run adds (sending its events): %.1f µs per request;" % sending)
    print("with that alone the traced ratio could reach at most %.3f" % (absent_total / (absent_total + sending)))


if __name__ == "__main__":
    main()
