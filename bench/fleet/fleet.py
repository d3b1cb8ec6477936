#!/usr/bin/env python3
"""A fleet of daemons under one Prometheus and Alertmanager, at several sizes side by side.

For each size: that many talvor-platformd on the shipped simulated rack and the shipped
configuration's periods (own ports, own log directories), Debian's prometheus scraping them
through file-based service discovery with the shipped rules, Debian's prometheus-alertmanager
with the shipped example routes (their webhook URLs pointed at this bench's own receiver), and
a power-down injected in one instrument in ten (a temperature far over HNR). Measured: scrape
duration and samples per scrape per daemon, Prometheus's ingest rate and resident memory, rule
evaluation time, and the time from the injection to the power-down and to the first alert of
that instrument at the receiver.

Usage: fleet.py --daemon BIN [--size N] [--sizes 10,50,100] [--out DIR] [--scrape-interval S]
--size N measures at N/10, N/2 and N. Everything listens on 127.0.0.1 on free ports; every
process started is stopped by its PID.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
RACK = os.path.join(SOURCE, "etc", "sim-rack.xml")
RULES = os.path.join(SOURCE, "etc", "prometheus", "talvor-rules.yml")
ROUTES = os.path.join(SOURCE, "etc", "alertmanager", "talvor-alertmanager.yml")
# The instrument's board and temperature the fault drives over HNR (90 C).
FAULT_BOARD, FAULT_SENSOR, FAULT_VALUE = "proc1", 1, 400

DAEMON_CONFIG = """<talvor-platformd>
  <bmc backend="simulator" rack="%s"/>
  <registry listen="127.0.0.1"/>
  <monitor><frequency>10</frequency></monitor>
  <damage_protection><frequency>10</frequency></damage_protection>
  <temperature_control><frequency>10</frequency>
    <fans>
      <set lower="0" upper="40" rpm="2500"/>
      <set lower="35" upper="50" rpm="3500"/>
      <set lower="45" upper="60" rpm="4500"/>
      <set lower="55" upper="70" rpm="6500"/>
    </fans>
  </temperature_control>
  <timesync><frequency>60</frequency></timesync>
</talvor-platformd>
"""

# Without the shipped example: its shape (pages at once, the rest after 10 s).
FALLBACK_ROUTES = """route:
  receiver: operators
  group_by: [alertname, instance, board]
  group_wait: 10s
  group_interval: 1m
  repeat_interval: 4h
  routes:
    - matchers: ['severity="page"']
      receiver: pager
      group_wait: 0s
receivers:
  - name: operators
    webhook_configs: [{url: "http://127.0.0.1:9095/operators"}]
  - name: pager
    webhook_configs: [{url: "http://127.0.0.1:9095/pager"}]
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return json.loads(answer.read())


def put(port, path, value):
    request = urllib.request.Request("http://127.0.0.1:%d/api/v1/nodes/%s" % (port, path),
                                     data=json.dumps({"value": value}).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status


def stop(proc, timeout=20):
    """SIGTERM to a process of ours that still runs, SIGKILL if it does not end in time."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return None


class Receiver:
    """The webhook receiver: every alert as it arrives, with the arrival time."""

    def __init__(self):
        self.alerts = []  # (arrival, receiver path, alert)
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                now = time.time()
                try:
                    payload = json.loads(body)
                except ValueError:
                    payload = {}
                with receiver.lock:
                    for alert in payload.get("alerts", []):
                        receiver.alerts.append((now, self.path, alert))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def first_firing(self, instance, since):
        with self.lock:
            for arrival, path, alert in self.alerts:
                if (arrival >= since and alert.get("status") == "firing" and
                        alert.get("labels", {}).get("instance") == instance):
                    return arrival, alert["labels"].get("alertname"), path
        return None

    def close(self):
        self.server.shutdown()


class Fleet:
    def __init__(self, daemon, size, out, scrape_interval, receiver):
        self.daemon = daemon
        self.size = size
        self.out = out
        self.scrape_interval = scrape_interval
        self.receiver = receiver
        self.daemons = []  # (port, Popen)
        self.prometheus = None
        self.alertmanager = None

    def start(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        for index in range(self.size):
            folder = os.path.join(self.out, "d%03d" % index)
            os.makedirs(os.path.join(folder, "log"))
            config = os.path.join(folder, "talvor-platformd.xml")
            with open(config, "w") as f:
                f.write(DAEMON_CONFIG % RACK)
            port = free_port()
            proc = subprocess.Popen([self.daemon, "-c", config, "-l", os.path.join(folder, "log"),
                                     "-p", str(port)], stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(folder, "stderr.txt"), "w"))
            self.daemons.append((port, proc))
        for port, proc in self.daemons:
            self.wait_healthy(port, proc)
        with open(os.path.join(self.out, "targets.json"), "w") as f:
            json.dump([{"targets": ["127.0.0.1:%d" % port for port, _ in self.daemons],
                        "labels": {"site": "bench"}}], f)

        self.am_port = free_port()
        routes = open(ROUTES).read() if os.path.exists(ROUTES) else FALLBACK_ROUTES
        routes = re.sub(r"http://127\.0\.0\.1:9095", "http://127.0.0.1:%d" % self.receiver.port,
                        routes)
        with open(os.path.join(self.out, "alertmanager.yml"), "w") as f:
            f.write(routes)
        self.alertmanager = subprocess.Popen(
            ["prometheus-alertmanager", "--config.file=" + os.path.join(self.out,
                                                                         "alertmanager.yml"),
             "--storage.path=" + os.path.join(self.out, "am-data"),
             "--web.listen-address=127.0.0.1:%d" % self.am_port, "--cluster.listen-address="],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.out, "am.log"), "w"))

        self.prom_port = free_port()
        with open(os.path.join(self.out, "prometheus.yml"), "w") as f:
            f.write("""global:
  scrape_interval: %(i)ds
  scrape_timeout: 5s
  evaluation_interval: %(i)ds
rule_files: [%(rules)s]
alerting:
  alertmanagers:
    - static_configs: [{targets: ["127.0.0.1:%(am)d"]}]
scrape_configs:
  - job_name: talvor
    file_sd_configs:
      - files: [%(targets)s]
  - job_name: talvor-thresholds
    scrape_interval: 60s
    metrics_path: /metrics/thresholds
    file_sd_configs:
      - files: [%(targets)s]
  - job_name: prometheus
    static_configs: [{targets: ["127.0.0.1:%(prom)d"]}]
""" % {"i": self.scrape_interval, "rules": RULES, "am": self.am_port,
                "targets": os.path.join(self.out, "targets.json"), "prom": self.prom_port})
        self.prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + os.path.join(self.out, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.out, "prom-data"),
             "--web.listen-address=127.0.0.1:%d" % self.prom_port],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.out, "prometheus.log"), "w"))

    def wait_healthy(self, port, proc, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError("daemon on port %d exited with %d" % (port, proc.returncode))
            try:
                get_json("http://127.0.0.1:%d/healthz" % port, timeout=2)
                return
            except (OSError, ValueError):
                time.sleep(0.2)
        raise RuntimeError("daemon on port %d did not answer" % port)

    def query(self, expr):
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (self.prom_port,
                                                             urllib.parse.quote(expr))
        return get_json(url)["data"]["result"]

    def scalar(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def wait_scraped(self, scrapes=7, timeout=240):
        """Until every target is up and has been scraped SCRAPES times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                up = self.scalar('count(up{job="talvor"} == 1)')
                seen = self.scalar('min(count_over_time(up{job="talvor"}[5m]))')
                if up == self.size and seen is not None and seen >= scrapes:
                    return True
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(1)
        return False

    def stop(self):
        stop(self.prometheus)
        stop(self.alertmanager)
        for _, proc in self.daemons:
            proc.send_signal(signal.SIGTERM)
        for _, proc in self.daemons:
            stop(proc)


def measure(fleet, alert_timeout):
    """One size: the figures of the steady fleet, then the injected power-downs."""
    figures = {"daemons": fleet.size}
    if not fleet.wait_scraped():
        figures["error"] = "not every target was up and scraped 7 times within 240 s"
        return figures
    window = "%ds" % (fleet.scrape_interval * 6)
    durations = [float(r["value"][1]) for r in fleet.query('scrape_duration_seconds{job="talvor"}')]
    samples = [float(r["value"][1]) for r in fleet.query('scrape_samples_scraped{job="talvor"}')]
    thresholds = fleet.query('scrape_samples_scraped{job="talvor-thresholds"}')
    if thresholds:
        figures["threshold_samples_per_scrape"] = statistics.median(
            float(r["value"][1]) for r in thresholds)
    figures["scrape_ms_median"] = statistics.median(durations) * 1000
    figures["scrape_ms_max"] = max(durations) * 1000
    figures["samples_per_scrape"] = statistics.median(samples)
    figures["series"] = fleet.scalar("prometheus_tsdb_head_series")
    figures["ingest_samples_per_s"] = fleet.scalar(
        "rate(prometheus_tsdb_head_samples_appended_total[%s])" % window)
    figures["scraped_samples_per_s"] = fleet.scalar(
        'sum(scrape_samples_scraped{job="talvor"}) / %d' % fleet.scrape_interval)
    figures["prometheus_rss_mb"] = rss_mb(fleet.prometheus.pid)
    figures["prometheus_cpu_per_s"] = fleet.scalar(
        'rate(process_cpu_seconds_total{job="prometheus"}[%s])' % window)
    # Rule evaluation: every group's duration averaged over the window, summed (one
    # evaluation's time alone moves with the machine's load).
    figures["rule_eval_ms"] = 1000 * (fleet.scalar(
        "sum(avg_over_time(prometheus_rule_group_last_duration_seconds[%s]))" % window) or 0)
    figures["rule_eval_ms_max"] = 1000 * (fleet.scalar(
        "sum(max_over_time(prometheus_rule_group_last_duration_seconds[%s]))" % window) or 0)
    figures["rule_groups"] = len(
        get_json("http://127.0.0.1:%d/api/v1/rules" % fleet.prom_port)["data"]["groups"])

    # The fault: one instrument in ten.
    faulty = fleet.daemons[::10]
    injected = {}
    for port, _ in faulty:
        put(port, "simulator/boards/%s/sensors/ID_%d/value" % (FAULT_BOARD, FAULT_SENSOR),
            FAULT_VALUE)
        injected[port] = time.time()
    powered, alerted, names = {}, {}, {}
    deadline = time.time() + alert_timeout
    while time.time() < deadline and len(alerted) < len(faulty):
        for port, _ in faulty:
            if port not in powered:
                path = "simulator/boards/%s/power_downs" % FAULT_BOARD
                value = get_json("http://127.0.0.1:%d/api/v1/nodes/%s" % (port, path))["value"]
                if value:
                    powered[port] = time.time() - injected[port]
            if port not in alerted:
                found = fleet.receiver.first_firing("127.0.0.1:%d" % port, injected[port])
                if found:
                    alerted[port] = found[0] - injected[port]
                    names[found[1]] = names.get(found[1], 0) + 1
        time.sleep(0.2)
    figures["faults"] = len(faulty)
    figures["powered_off"] = len(powered)
    figures["alerted"] = len(alerted)
    figures["alert_names"] = names
    if powered:
        figures["to_power_down_s_median"] = statistics.median(powered.values())
    if alerted:
        values = sorted(alerted.values())
        figures["to_alert_s_median"] = statistics.median(values)
        figures["to_alert_s_max"] = values[-1]
        figures["to_alert_s_min"] = values[0]
    # Rule evaluation while alerts fire.
    figures["rule_eval_ms_firing"] = 1000 * (fleet.scalar(
        "sum(avg_over_time(prometheus_rule_group_last_duration_seconds[%ds]))" % min(
            60, int(alert_timeout))) or 0)
    figures["prometheus_rss_mb_end"] = rss_mb(fleet.prometheus.pid)
    return figures


COLUMNS = [
    ("daemons", "daemons", "%d"),
    ("samples_per_scrape", "samples/scrape", "%.0f"),
    ("threshold_samples_per_scrape", "thresholds/scrape", "%.0f"),
    ("scrape_ms_median", "scrape ms p50", "%.1f"),
    ("scrape_ms_max", "scrape ms max", "%.1f"),
    ("series", "head series", "%.0f"),
    ("scraped_samples_per_s", "scraped samples/s", "%.0f"),
    ("ingest_samples_per_s", "ingest samples/s", "%.0f"),
    ("prometheus_rss_mb", "prom RSS MB", "%.0f"),
    ("prometheus_rss_mb_end", "RSS MB at end", "%.0f"),
    ("prometheus_cpu_per_s", "prom CPU s/s", "%.3f"),
    ("rule_eval_ms", "rules ms", "%.1f"),
    ("rule_eval_ms_max", "rules ms max", "%.1f"),
    ("rule_eval_ms_firing", "rules ms firing", "%.1f"),
    ("to_power_down_s_median", "to power-down s", "%.1f"),
    ("to_alert_s_min", "to alert s min", "%.1f"),
    ("to_alert_s_median", "to alert s p50", "%.1f"),
    ("to_alert_s_max", "to alert s max", "%.1f"),
]


def table(results):
    lines = []
    for key, title, form in COLUMNS:
        cells = [(form % r[key]) if r.get(key) is not None else "-" for r in results]
        lines.append("%-20s %s" % (title, " ".join("%12s" % c for c in cells)))
    lines.append("%-20s %s" % ("alerted / faults", " ".join(
        "%12s" % ("%d/%d" % (r.get("alerted", 0), r.get("faults", 0))) for r in results)))
    for r in results:
        lines.append("%d daemons: first alerts %s%s" % (r["daemons"], r.get("alert_names", {}),
                                                       ("; " + r["error"]) if "error" in r else ""))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--sizes", default=None, help="comma-separated sizes to measure")
    parser.add_argument("--out", default="fleet-out")
    parser.add_argument("--scrape-interval", type=int, default=10)
    parser.add_argument("--alert-timeout", type=float, default=120)
    args = parser.parse_args()
    sizes = ([int(s) for s in args.sizes.split(",")] if args.sizes else
             sorted({max(1, args.size // 10), max(1, args.size // 2), args.size}))
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    receiver = Receiver()
    results = []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    print("fleet: sizes %s, scrape interval %d s, rules %s, routes %s" % (
        sizes, args.scrape_interval, RULES,
        ROUTES if os.path.exists(ROUTES) else "(the bench's own, no example shipped)"),
        flush=True)
    try:
        for size in sizes:
            fleet = Fleet(args.daemon, size, os.path.join(out, "size-%d" % size),
                          args.scrape_interval, receiver)
            try:
                began = time.time()
                fleet.start()
                figures = measure(fleet, args.alert_timeout)
                figures["seconds"] = round(time.time() - began, 1)
            finally:
                fleet.stop()
            results.append(figures)
            print(json.dumps(figures), flush=True)
    finally:
        receiver.close()
    text = table(results)
    with open(os.path.join(out, "fleet.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "fleet.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(text)
    return 0 if all("error" not in r and r.get("alerted") == r.get("faults") for r in results) \
        else 1


if __name__ == "__main__":
    sys.exit(main())
