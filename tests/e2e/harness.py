"""Runs the real talvor-platformd on a simulated rack and talks to it over its network API.

Every daemon gets its own temporary directory (configuration, logs), a free port on 127.0.0.1,
and is stopped with SIGTERM by its PID.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("TALVOR_BIN_DIR", os.path.join(os.getcwd(), "build", "bin"))
SOURCE_DIR = os.environ.get("TALVOR_SOURCE_DIR", os.getcwd())
DAEMON = os.path.join(BIN_DIR, "talvor-platformd")
DEFAULT_RACK = os.path.join(SOURCE_DIR, "etc", "sim-rack.xml")

# What a sanitizer build of the daemon writes to stderr when it finds a fault. Such a daemon may
# still serve every request right, so its report must fail the test itself.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error: ")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.1, what="condition"):
    """Polls PREDICATE until it returns a true value; fails after TIMEOUT seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def sanitizer_report(text):
    """The sanitizer's report in a process's stderr TEXT, or an empty string."""
    starts = [text.find(mark) for mark in SANITIZER_REPORTS if mark in text]
    if not starts:
        return ""
    first = text.rfind("\n", 0, min(starts)) + 1
    return text[first:first + 4000]


class Daemon:
    """One talvor-platformd process. ELEMENTS is XML placed inside the configuration root."""

    def __init__(self, elements="", rack=None, bmc=None, registry=None, args=(), trace_level=0):
        self.dir = tempfile.TemporaryDirectory(prefix="talvor-e2e-")
        self.log_dir = os.path.join(self.dir.name, "log")
        self.port = free_port()
        rack = rack or DEFAULT_RACK
        bmc = bmc if bmc is not None else '<bmc backend="simulator" rack="%s"/>' % rack
        registry = registry if registry is not None else '<registry listen="127.0.0.1"/>'
        self.config = os.path.join(self.dir.name, "talvor-platformd.xml")
        with open(self.config, "w") as f:
            f.write("<talvor-platformd>%s%s%s</talvor-platformd>\n" % (bmc, registry, elements))
        self.trace_level = trace_level
        self.extra_args = list(args)
        self.proc = None
        self.returncode = None
        self._conn = None

    # Process life.
    def start(self, wait=True, stderr=None, env=None):
        """STDERR: a file descriptor for the daemon's stderr instead of stderr.txt; ENV: more
        environment variables."""
        self.stderr_path = os.path.join(self.dir.name, "stderr.txt")
        self._stderr = open(self.stderr_path, "w")
        args = [DAEMON, "-c", self.config, "-l", self.log_dir, "-p", str(self.port)]
        if self.trace_level:
            args += ["-t", str(self.trace_level)]
        self.proc = subprocess.Popen(args + self.extra_args, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr if stderr is None else stderr,
                                     env=dict(os.environ, **env) if env else None)
        if wait:
            wait_until(self._healthy, timeout=15, what="the daemon to serve /healthz")
        return self

    def _healthy(self):
        if self.proc.poll() is not None:
            raise AssertionError("daemon exited with %s: %s" % (self.proc.returncode, self.stderr()))
        try:
            status, _ = self.request("GET", "/healthz")
            return status == 200
        except OSError:
            self._conn = None
            return False

    def stop(self, timeout=20):
        """SIGTERM, then waits; returns the exit status."""
        if self.proc is None or self.returncode is not None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("daemon did not stop within %s s after SIGTERM" % timeout)
        finally:
            self._stderr.close()
            if self._conn:
                self._conn.close()
        report = sanitizer_report(self.stderr())
        if report:
            raise AssertionError("the daemon's sanitizer reported a fault:\n" + report)
        return self.returncode

    def close(self):
        try:
            if self.proc is not None:
                self.stop()  # also closes what a daemon that ended by itself left open
        finally:
            self.dir.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # Files.
    def log(self):
        path = os.path.join(self.log_dir, "talvor-platformd.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def trace(self):
        path = os.path.join(self.log_dir, "talvor-platformd.trace")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=15):
        return wait_until(lambda: text in self.log(), timeout=timeout, what=repr(text) + " in the log")

    # HTTP.
    def request(self, method, url, body=None, headers=None, source=None):
        """One request on a kept-alive connection (a fresh one when SOURCE is given)."""
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        if source is not None:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10,
                                              source_address=(source, 0))
        else:
            if self._conn is None:
                self._conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            conn = self._conn
        try:
            conn.request(method, url, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            if conn is self._conn:
                self._conn.close()
                self._conn = None
            raise
        finally:
            if source is not None:
                conn.close()
        return response.status, data

    def get(self, path, depth=None):
        url = "/api/v1/nodes/" + path + ("?depth=%d" % depth if depth is not None else "")
        status, data = self.request("GET", url)
        if status != 200:
            raise AssertionError("GET %s: %s %s" % (path, status, data))
        return json.loads(data)

    def value(self, path):
        return self.get(path)["value"]

    def put(self, path, value, **kwargs):
        status, data = self.request("PUT", "/api/v1/nodes/" + path, body={"value": value}, **kwargs)
        return status, (json.loads(data) if data else None)

    def set(self, path, value):
        status, data = self.put(path, value)
        if status != 204:
            raise AssertionError("PUT %s = %r: %s %s" % (path, value, status, data))

    def events(self, prefix="", timeout=30):
        """A generator of notifications below PREFIX; ends after TIMEOUT seconds in total."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request("GET", "/api/v1/events?path=" + prefix)
        response = conn.getresponse()
        if response.status != 200:
            raise AssertionError("events: %s" % response.status)
        deadline = time.monotonic() + timeout

        def generate():
            try:
                while time.monotonic() < deadline:
                    line = response.fp.readline()
                    if not line:
                        return
                    line = line.decode().strip()
                    if line.startswith("data:"):
                        yield json.loads(line[5:].strip())
            finally:
                conn.close()

        return generate()


class DaemonTestCase(unittest.TestCase):
    """Starts a daemon per test with the class's ELEMENTS; self.daemon is it."""

    ELEMENTS = ""

    def start_daemon(self, wait=True, stderr=None, env=None, **kwargs):
        kwargs.setdefault("elements", self.ELEMENTS)
        daemon = Daemon(**kwargs)
        self.addCleanup(daemon.close)
        return daemon.start(wait=wait, stderr=stderr, env=env)
