"""What the soak knows of the daemon's interface: its HTTP routes, the /metrics family names and
the texts of its log. Names that other work may still rename are listed here and nowhere else,
each with the forms it is known by, so a rename costs one line."""
import http.client
import json
import re
import socket
import time

# /metrics families, each by the names it has had, preferred first: the first with samples in a
# scrape is used. A family that also holds other quantities is narrowed by its "type" label.
METRIC_NAMES = {
    "temperature": ["talvor_sensor_temperature_celsius", "talvor_sensor_value"],
    "fan_reference": ["talvor_fan_reference_rpm"],
    "fans_full_speed": ["talvor_fans_full_speed"],
    "board_up": ["talvor_board_up"],
}
METRIC_TYPE_LABEL = {"temperature": "temp"}

# Daemon log texts the checks count.
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+) (CRITICAL|ERROR|WARNING|INFO) (.*)$")
CROSSING = re.compile(
    r"^Sensor value is (above|below) (HNR|HC|HNC|LNR|LC|LNC) \(id = (\w+)\[(\d+)\]:")
BACK_TO_NORMAL = re.compile(r"^Sensor value is is back to normal\. \(id = (\w+)\[(\d+)\]")
REPEATED = re.compile(r" \(repeated (\d+) times\)$")

# Sensor log files.
SENSOR_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\] (;[^;]*)*$")
HEADER_RULE = "-" * 79


def parse_time(text):
    """The daemon's local time stamp (microseconds) as seconds since the epoch."""
    whole, _, fraction = text.partition(".")
    return time.mktime(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + float("0." + (fraction or "0"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One keep-alive connection; reconnects after any failure. Not shared between threads."""

    def __init__(self, port, timeout=10):
        self.port = port
        self.timeout = timeout
        self.conn = None
        self.connects = 0

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, url, body=None):
        """(status, body bytes); raises OSError/HTTPException after closing the connection. A
        GET on a kept-alive connection the daemon closed meanwhile (its idle timeout) is sent
        once more on a new one."""
        reused = self.conn is not None
        try:
            return self.send(method, url, body)
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            if not reused or method != "GET":
                raise
            return self.send(method, url, body)

    def send(self, method, url, body):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            self.connects += 1
        headers = {}
        if body is not None:
            body = json.dumps({"value": body})
            headers["Content-Type"] = "application/json"
        try:
            self.conn.request(method, url, body=body, headers=headers)
            response = self.conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if response.getheader("Connection", "").lower() == "close":
            self.close()
        return response.status, data

    def json(self, url):
        status, data = self.request("GET", url)
        if status not in (200, 503):
            raise RuntimeError("GET %s: %d %s" % (url, status, data[:200]))
        return json.loads(data)

    def value(self, path):
        return self.json("/api/v1/nodes/" + path)["value"]

    def put(self, path, value):
        status, data = self.request("PUT", "/api/v1/nodes/" + path, value)
        if status != 204:
            raise RuntimeError("PUT %s = %r: %d %s" % (path, value, status, data[:200]))

    def health(self):
        return self.json("/healthz")

    def metrics(self):
        status, data = self.request("GET", "/metrics")
        if status != 200:
            raise RuntimeError("GET /metrics: %d" % status)
        return data.decode()


def worker_passes(health):
    return {w["name"]: w["passes"] for w in health.get("workers", [])}


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text, wanted):
    """{key: [(labels dict, value)]} for the keys of METRIC_NAMES in WANTED."""
    names = {}
    for key in wanted:
        for name in METRIC_NAMES[key]:
            names.setdefault(name, []).append(key)
    samples = {}
    for line in text.splitlines():
        if not line or line[0] == "#":
            continue
        match = SAMPLE.match(line)
        if not match or match.group(1) not in names:
            continue
        try:
            value = float(match.group(4))
        except ValueError:
            continue
        labels = dict(LABEL.findall(match.group(3) or ""))
        samples.setdefault(match.group(1), []).append((labels, value))
    found = {}
    for key in wanted:
        found[key] = []
        for name in METRIC_NAMES[key]:
            kind = METRIC_TYPE_LABEL.get(key)
            chosen = [(labels, value) for labels, value in samples.get(name, [])
                      if kind is None or "type" not in labels or
                      labels["type"].lower().startswith(kind)]
            if chosen:
                found[key] = chosen
                break
    return found
