"""The local collector (tools/collector) as a child process on a free
loopback port, serving a sampling settings file, with what it received read
back as JSON lines. Used by the integration tests and the benchmarks."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(os.path.dirname(HERE), "keys")


def settings_text(rate, flush_interval, bucket=1000):
    return "\n".join([
        "[setting]",
        "type = DEFAULT_SAMPLE_RATE",
        "flags = SAMPLE_START,SAMPLE_THROUGH_ALWAYS,TRIGGER_TRACE",
        "value = %d" % rate,
        "ttl = 120",
        "arg.BucketCapacity = double:%d" % bucket,
        "arg.BucketRate = double:%d" % bucket,
        "arg.MetricsFlushInterval = int32:%d" % flush_interval,
        "",
    ])


def poll(what, probe, timeout=15.0, interval=0.1):
    """probe()'s first true value, or a failure after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)


class Collector:
    """corvatide-collector on a free loopback port, serving a settings file.

    rate: the sample rate of the settings (1000000 samples every request).
    flush_interval: the metrics flush interval it hands out, in seconds.
    bucket: capacity and rate of the token buckets it hands out.
    args, env: more command-line arguments and environment variables."""

    def __init__(self, binary, rate, flush_interval=1, bucket=1000, args=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="corvatide-collector-")
        self.out = os.path.join(self.dir, "out")
        self.settings = os.path.join(self.dir, "settings")
        self.flush_interval = flush_interval
        self.bucket = bucket
        self.set_rate(rate)
        port_file = os.path.join(self.dir, "port")
        with open(os.path.join(self.dir, "collector.out"), "wb") as log:
            self.process = subprocess.Popen(
                [binary, "--out", self.out, "--cert", os.path.join(KEYS, "localhost.pem"),
                 "--key", os.path.join(KEYS, "localhost.key"), "--port", "0", "--port-file", port_file,
                 "--settings", self.settings] + list(args),
                stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})))
        self.port = int(poll("the collector's port", lambda: self._read_port(port_file), timeout=10))

    def _read_port(self, path):
        if self.process.poll() is not None:
            raise RuntimeError("the collector exited with status %s" % self.process.returncode)
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return None

    def set_rate(self, rate):
        # Renamed into place: the collector never reads half a file.
        with open(self.settings + ".new", "w") as f:
            f.write(settings_text(rate, self.flush_interval, self.bucket))
        os.rename(self.settings + ".new", self.settings)

    def lines(self, name):
        try:
            with open(os.path.join(self.out, name)) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # The last line may still be on its way.
        return [json.loads(line) for line in text.split("\n")[:-1] if line]

    def documents(self, name):
        return [line["document"] for line in self.lines(name) if "document" in line]

    def agent_env(self, port=None):
        """The extension's variables for this collector; `port` another
        loopback port that leads to it (a proxy)."""
        return {
            "CORVATIDE_COLLECTOR": "localhost:%d" % (port or self.port),
            "CORVATIDE_TRUSTEDPATH": os.path.join(KEYS, "test-ca.pem"),
        }

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
