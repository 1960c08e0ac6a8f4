"""The Laravel application of tests/laravel_app (Debian's Laravel 8 framework,
no Composer) for the integration test, the benchmark and the demo.

Everything the application writes lives in a run folder: its storage and
framework caches, and its SQLite database, which `prepare` creates with the
application's own `artisan shop:install` (the extension not loaded).
"""

import base64
import os
import re
import subprocess

import stack

ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "laravel_app")
PUBLIC_DIR = os.path.join(ROOT, "public")
ARTISAN = os.path.join(ROOT, "artisan")

# php.ini lines: the shared modules the framework needs (the test php.ini is
# the only one read) and opcache with its tracing JIT.
PHP_EXTENSIONS = """
extension = pdo
extension = pdo_sqlite
extension = mbstring
extension = ctype
extension = tokenizer
extension = fileinfo
extension = iconv
extension = dom
extension = xml
"""
OPCACHE_JIT = """
zend_extension = opcache
opcache.enable = 1
opcache.enable_cli = 1
opcache.jit = tracing
opcache.jit_buffer_size = 64M
opcache.validate_timestamps = 0
; The files were just written: cache them from the first request on.
opcache.file_update_protection = 0
"""
# Laravel tracing is on unless php.ini switches it off; said all the same.
LARAVEL_TRACING = """
corvatide.enable_laravel_tracing = 1
"""


def ini_args(text):
    """The php.ini lines of `text` as -d options of the command-line PHP."""
    args = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(";"):
            name, value = (part.strip() for part in line.split("=", 1))
            args += ["-d", "%s=%s" % (name, value)]
    return args


def app_env(run_dir, redis=None):
    """Environment of the application: its run folder, and the Redis of the
    cache store when `redis` (a servers.Redis) is given."""
    env = {"SHOP_RUN_DIR": run_dir}
    if redis:
        env.update({"REDIS_HOST": redis.host, "REDIS_PORT": str(redis.port), "REDIS_PASSWORD": redis.password})
    return env


def prepare(run_dir):
    """The folders the application writes and its database, with three orders."""
    for sub in ("storage/framework/cache/data", "storage/framework/views", "storage/logs", "storage/app", "cache"):
        os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
    open(os.path.join(run_dir, "shop.sqlite"), "w").close()
    artisan(run_dir, ["shop:install"])


def artisan(run_dir, args, extension=None, env=None, ini="", check=True, timeout=120):
    """Runs `php artisan args` with the application's modules, opcache and its
    JIT, and the extension when given (enabled for the command line); the
    finished process."""
    php = stack.find_program("php8.2", "php")
    settings = ini_args(PHP_EXTENSIONS + OPCACHE_JIT)
    if extension:
        settings += ["-d", "extension=" + extension, "-d", "corvatide.enable_cli=1"] + ini_args(LARAVEL_TRACING)
    settings += ini_args(ini)
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVATIDE_EC2_METADATA_ADDRESS": "127.0.0.1:1"}
    full_env.update(app_env(run_dir))
    full_env.update(env or {})
    result = subprocess.run([php, "-n"] + settings + [ARTISAN] + list(args), cwd=ROOT, env=full_env,
                            capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError("artisan %s failed (status %d):\n%s%s"
                           % (" ".join(args), result.returncode, result.stdout, result.stderr))
    return result


def laravel_stack(shop_dir, extension, redis=None, ini="", **kwargs):
    """A stack.Stack serving the application (its run folder `shop_dir`) from
    nginx + php-fpm, opcache and its JIT on (not started)."""
    env_lines = stack.pool_environment(app_env(shop_dir, redis))
    extra = PHP_EXTENSIONS + OPCACHE_JIT + (stack.CACHE_EXTENSIONS if redis else "") + ini
    if extension:
        extra += LARAVEL_TRACING
    return stack.Stack(extension=extension, app_dir=PUBLIC_DIR, ini=extra,
                       pool_ini=env_lines + "\n" + kwargs.pop("pool_ini", ""), **kwargs)


class Span:
    """One span of a trace: its entry and exit events, the spans opened
    inside it and the other events (errors, infos) sent while it was the
    innermost."""

    def __init__(self, entry):
        self.entry = entry
        self.exit = None
        self.children = []
        self.events = []

    @property
    def layer(self):
        return self.entry.get("Layer")

    def walk(self, depth=0):
        """(depth, span) of this span and every span inside it, depth first."""
        yield depth, self
        for child in self.children:
            yield from child.walk(depth + 1)

    def find(self, layer):
        return [span for _, span in self.walk() if span.layer == layer]

    def get(self, key, default=None):
        """A value of the entry event, else of the exit event."""
        return self.entry.get(key, (self.exit or {}).get(key, default))


def span_tree(events):
    """The root Span of one trace's events in the order they were written.
    Raises ValueError when they do not form one tree: an exit that is not the
    innermost open span's, a span left open, several roots."""
    roots, open_spans = [], []
    for event in events:
        label = event.get("Label")
        if label == "entry":
            span = Span(event)
            (open_spans[-1].children if open_spans else roots).append(span)
            open_spans.append(span)
        elif label == "exit":
            if not open_spans or open_spans[-1].layer != event.get("Layer"):
                raise ValueError("exit of %s while %s is open" % (event.get("Layer"), [s.layer for s in open_spans]))
            open_spans.pop().exit = event
        elif open_spans:
            open_spans[-1].events.append(event)
        else:
            raise ValueError("%s event outside every span" % label)
    if open_spans:
        raise ValueError("spans never closed: %s" % [s.layer for s in open_spans])
    if len(roots) != 1:
        raise ValueError("%d root spans" % len(roots))
    return roots[0]


# Values shown next to a span's layer by format_tree.
SHOWN_KEYS = ("TransactionName", "LaravelVersion", "LaravelRequestType", "ServiceProvider", "Middleware",
              "Controller", "Action", "View", "Listener", "Queued", "Query", "KVOp", "KVKey", "Flavor",
              "ErrorClass", "ErrorMsg")


def text_value(value):
    """A query text of an event as text: corvatide-dump shows byte strings
    that are not declared UTF-8 (the database spans' queries) in base64."""
    if isinstance(value, str) and re.fullmatch(r"(?:[A-Za-z0-9+/]{4})+(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?", value):
        try:
            decoded = base64.b64decode(value).decode()
            if decoded.isprintable():
                return decoded
        except ValueError:
            pass
    return value


def format_tree(root, hide=("laravel_service_provider_register", "laravel_service_provider_boot")):
    """The span tree as indented text, consecutive sibling spans of the `hide`
    layers on one line with their count."""
    lines = []  # [key, text, count]
    for depth, span in root.walk():
        key = (depth, span.layer)
        if span.layer in hide and lines and lines[-1][0] == key:
            lines[-1][2] += 1
            continue
        values = ["%s=%s" % (k, text_value(span.get(k)) if k == "Query" else span.get(k)) for k in SHOWN_KEYS if span.get(k) is not None]
        if span.layer in hide:
            values = []
        lines.append([key, "  " * depth + span.layer + ("  " + ", ".join(values) if values else ""), 1])
        for event in span.events:
            text = ", ".join("%s=%s" % (k, event[k]) for k in SHOWN_KEYS if k in event)
            lines.append([None, "  " * (depth + 1) + "(%s %s) %s" % (event.get("Layer"), event.get("Label"), text), 1])
    return "\n".join(text + (" (x%d)" % count if count > 1 else "") for _, text, count in lines)
