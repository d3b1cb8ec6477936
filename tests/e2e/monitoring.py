"""Debian's Prometheus and Alertmanager, and a webhook receiver, each on a free 127.0.0.1 port
with a temporary directory of its own, stopped by PID."""

import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import urllib.parse
import urllib.request

import yaml

from harness import SOURCE_DIR, free_port, wait_until

RULES = os.path.join(SOURCE_DIR, "etc", "prometheus", "talvor-rules.yml")
ALERTMANAGER_EXAMPLE = os.path.join(SOURCE_DIR, "etc", "alertmanager", "talvor-alertmanager.yml")


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError(name + " is missing: scripts/install-deps installs it")
    return path


class _Process:
    def __init__(self, prefix):
        self.dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.port = free_port()
        self.log = open(os.path.join(self.dir.name, "log.txt"), "w")
        self.proc = None

    def run(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log)

    def close(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            self.log.close()
            self.dir.cleanup()

    def get_json(self, path):
        """The decoded answer to GET PATH; None while the server is not up."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=5) as r:
                return json.load(r)
        except OSError:
            if self.proc.poll() is not None:
                raise AssertionError("%s exited with %s" % (self.proc.args[0], self.proc.returncode))
            return None


class Prometheus(_Process):
    """Scrapes TARGETS (job "talvor") every second with the shipped rules, evaluated every second;
    sends its alerts to ALERTMANAGER (a port) when given."""

    def __init__(self, targets, alertmanager=None):
        super().__init__("talvor-prometheus-")
        config = {
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [RULES],
            "scrape_configs": [{"job_name": "talvor", "static_configs": [{"targets": list(targets)}]}],
        }
        if alertmanager is not None:
            config["alerting"] = {"alertmanagers": [
                {"static_configs": [{"targets": ["127.0.0.1:%d" % alertmanager]}]}]}
        path = os.path.join(self.dir.name, "prometheus.yml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        self.run([tool("prometheus"), "--config.file=" + path,
                  "--storage.tsdb.path=" + os.path.join(self.dir.name, "data"),
                  "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"])

    def query(self, expr):
        """The result vector of an instant query; [] while Prometheus is not ready."""
        answer = self.get_json("/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        return answer["data"]["result"] if answer else []


class Alertmanager(_Process):
    """The shipped example configuration, its receivers' URLs pointed at RECEIVER (a Webhook)."""

    def __init__(self, receiver):
        super().__init__("talvor-alertmanager-")
        with open(ALERTMANAGER_EXAMPLE) as f:
            config = yaml.safe_load(f)
        for r in config["receivers"]:
            for hook in r.get("webhook_configs", []):
                hook["url"] = receiver.url(r["name"])
        path = os.path.join(self.dir.name, "alertmanager.yml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        self.run([tool("prometheus-alertmanager"), "--config.file=" + path,
                  "--storage.path=" + os.path.join(self.dir.name, "data"),
                  "--web.listen-address=127.0.0.1:%d" % self.port, "--cluster.listen-address=",
                  "--log.level=warn"])
        wait_until(lambda: self.get_json("/api/v2/status"), timeout=20, what="alertmanager up")

    def alerts(self):
        """The alerts Alertmanager holds, with their status (active, suppressed and why)."""
        return self.get_json("/api/v2/alerts") or []


class Webhook:
    """Records every notification Alertmanager posts: (receiver name, alert) pairs."""

    def __init__(self):
        self.lock = threading.Lock()
        self.received = []
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with hook.lock:
                    for alert in body["alerts"]:
                        hook.received.append((self.path.strip("/"), alert))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, receiver):
        return "http://127.0.0.1:%d/%s" % (self.server.server_address[1], receiver)

    def alerts(self, **labels):
        """(receiver, alert) pairs whose alert has LABELS, firing ones only."""
        with self.lock:
            return [(r, a) for r, a in self.received if a["status"] == "firing"
                    and all(a["labels"].get(k) == v for k, v in labels.items())]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
