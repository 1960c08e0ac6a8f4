#!/usr/bin/python3
"""The flame graph of corvatide-dump as a browser shows it: a small request's
profiling events become an SVG, headless Chromium opens it as a document of
its own, and every frame's name is laid out as text (a name with XML's
special characters included). Skipped when Debian's chromium is missing.

Chromium runs in a network namespace of its own with its background
networking off: it must not reach any address, not even loopback.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

DUMP = os.environ.get("CORVATIDE_DUMP", "")
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


# -- just enough BSON for profiling events ------------------------------------

def _cstring(s):
    return s.encode() + b"\0"


def bson(fields):
    """A document from (name, value) pairs: str, int (int64), list (array)
    or tuple of pairs (embedded document)."""
    body = b""
    for name, value in fields:
        if isinstance(value, str):
            data = value.encode() + b"\0"
            body += b"\x02" + _cstring(name) + struct.pack("<i", len(data)) + data
        elif isinstance(value, int):
            body += b"\x12" + _cstring(name) + struct.pack("<q", value)
        elif isinstance(value, list):
            body += b"\x04" + _cstring(name) + bson([(str(i), v) for i, v in enumerate(value)])
        else:
            body += b"\x03" + _cstring(name) + bson(value)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def frame(function=None, cls=None):
    fields = []
    if cls:
        fields.append(("C", cls))
    if function:
        fields.append(("M", function))
    return tuple(fields + [("F", "/app/index.php"), ("L", 7)])


def event(label, *fields):
    return bson([("_V", "1"), ("Label", label), ("Spec", "profiling")] + list(fields))


# One request: {main} > Cart::total for 4 ticks, then Q&A<T>::ask inside it
# for 3, then back in {main} and into render for 3. Every frame is wide
# enough for its whole name.
NAMES = ["{main}", "Cart::total", "Q&A<T>::ask", "render"]
EVENTS = b"".join([
    event("entry", ("Interval", 20)),
    event("info", ("FramesExited", 0), ("NewFrames", [frame("total", "Cart"), frame()])),
    event("info", ("FramesExited", 0), ("SnapshotsOmitted", [1001, 1002, 1003]),
          ("NewFrames", [frame("ask", "Q&A<T>")])),
    event("info", ("FramesExited", 2), ("SnapshotsOmitted", [1004, 1005]), ("NewFrames", [frame("render")])),
    event("exit", ("SnapshotsOmitted", [1006, 1007])),
])

# The SVG opened as a document of its own in a frame (the XML parser, not
# HTML's inline SVG); the page lists each text the browser laid out, with
# its width, or the parser's complaint.
PAGE = """<!DOCTYPE html>
<html><body>
<iframe id="graph" src="profile.svg" width="1300" height="400"></iframe>
<pre id="out">not loaded</pre>
<script>
window.addEventListener("load", function () {
  var out = document.getElementById("out");
  try {
    var doc = document.getElementById("graph").contentDocument;
    var error = doc.getElementsByTagName("parsererror")[0];
    if (error) { out.textContent = "PARSE ERROR " + error.textContent; return; }
    var lines = [];
    var texts = doc.getElementsByTagName("text");
    for (var i = 0; i < texts.length; i++) {
      lines.push("TEXT " + Math.round(texts[i].getComputedTextLength()) + " " + texts[i].textContent);
    }
    out.textContent = lines.join("\\n");
  } catch (e) {
    out.textContent = "SCRIPT ERROR " + e;
  }
});
</script>
</body></html>
"""


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def private_network():
    """The prefix that runs a command without any network but loopback."""
    if os.geteuid() == 0:
        return ["unshare", "-n"]
    return ["unshare", "--map-root-user", "-n"]


class FlameGraphInChromiumTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvatide-flamegraph-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_the_browser_lays_out_every_frame_name(self):
        events = os.path.join(self.dir, "events.bson")
        with open(events, "wb") as f:
            f.write(EVENTS)
        svg = os.path.join(self.dir, "profile.svg")
        subprocess.run([DUMP, "--flamegraph", svg, events], check=True)
        page = os.path.join(self.dir, "page.html")
        with open(page, "w") as f:
            f.write(PAGE)

        command = private_network() + [
            chromium(), "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions",
            "--disable-features=MediaRouter,OptimizationHints,Translate",
            "--user-data-dir=" + os.path.join(self.dir, "browser"),
            # The page reads the SVG document next to it.
            "--allow-file-access-from-files",
            "--virtual-time-budget=5000", "--dump-dom", "file://" + page,
        ]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, HOME=self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        dom = result.stdout
        start, end = dom.find('<pre id="out">'), dom.find("</pre>")
        self.assertGreaterEqual(start, 0, dom)
        listing = dom[start + len('<pre id="out">'):end]
        listing = listing.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
        laid_out = {}
        for line in listing.splitlines():
            self.assertTrue(line.startswith("TEXT "), listing)
            width, name = line[len("TEXT "):].split(" ", 1)
            laid_out[name] = int(width)
        print("laid out: %s" % laid_out, file=sys.stderr)
        for name in NAMES:
            self.assertIn(name, laid_out, listing)
            self.assertGreater(laid_out[name], 0, name)


if __name__ == "__main__":
    if not chromium():
        print("SKIPPED: chromium is not installed (scripts/setup installs Debian's chromium)")
        sys.exit(SKIP)
    if os.geteuid() != 0 and subprocess.run(private_network() + ["true"], capture_output=True).returncode != 0:
        print("SKIPPED: no private network namespace for chromium (needs root or user namespaces)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
