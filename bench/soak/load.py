"""Clients that come and go: keep-alive GET/PUT clients at a steady rate (each drops its
connection now and then), event streams that read and hang up, streams that stop reading until
the daemon closes them, and the one stream whose notifications the checks keep."""
import http.client
import json
import random
import socket
import threading
import time

from daemon_api import Client
from rack import SCRATCH_REGISTER


class Latencies:
    """Request latencies and statuses, bucketed per 10 s for the plot."""

    BUCKET = 10.0

    def __init__(self):
        self.lock = threading.Lock()
        self.buckets = {}
        self.statuses = {}
        self.errors = 0

    def add(self, seconds, status):
        key = int(time.time() // self.BUCKET)
        with self.lock:
            self.buckets.setdefault(key, []).append(seconds)
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def error(self):
        with self.lock:
            self.errors += 1

    def series(self):
        """[(time, p50, p99, count)] in seconds."""
        out = []
        with self.lock:
            for key in sorted(self.buckets):
                values = sorted(self.buckets[key])
                out.append((key * self.BUCKET, values[len(values) // 2],
                            values[min(len(values) - 1, int(len(values) * 0.99))], len(values)))
        return out


class Load:
    def __init__(self, port, rack, seed, rate=300, clients=4, streams=2, stalled=2):
        self.port = port
        self.rack = rack
        self.seed = seed
        self.rate = rate
        self.clients = clients
        self.streams = streams
        self.stalled = stalled
        self.stop_event = threading.Event()
        self.latencies = Latencies()
        self.lock = threading.Lock()
        self.counts = {"reconnects": 0, "stream_connects": 0, "stalled_streams_closed": 0,
                       "events_read": 0}
        self.threads = []
        self.checker = EventRecorder(port, rack, self.stop_event)

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def start(self):
        targets = [(self.requests, i) for i in range(self.clients)]
        targets += [(self.stream, i) for i in range(self.streams)]
        targets += [(self.stalled_stream, i) for i in range(self.stalled)]
        targets.append((self.checker.run, None))
        for target, index in targets:
            args = () if index is None else (index,)
            thread = threading.Thread(target=target, args=args, daemon=True)
            thread.start()
            self.threads.append(thread)

    def stop(self):
        self.stop_event.set()
        for thread in self.threads:
            thread.join(timeout=30)

    def requests(self, index):
        rng = random.Random("%s-requests-%d" % (self.seed, index))
        client = Client(self.port, timeout=15)
        interval = self.clients / float(self.rate)
        procs = [b for b in self.rack.boards if b is not self.rack.fan_board]
        next_at = time.monotonic()
        while not self.stop_event.is_set():
            board = rng.choice(self.rack.boards)
            draw = rng.random()
            if draw < 0.8:
                sensor = rng.randint(1, self.rack.sensors_per_board)
                method, url, body = "GET", "/api/v1/nodes/boards/%s/sensors/ID_%d/value" % (
                    board.name, sensor), None
            elif draw < 0.9:
                method, url, body = "GET", "/api/v1/nodes/boards/%s/board_info?depth=1" % (
                    board.name), None
            elif draw < 0.93:
                method, url, body = "GET", "/api/v1/fans", None
            elif draw < 0.9997:
                method, url, body = "PUT", "/api/v1/nodes/simulator/boards/%s/fpga/%d" % (
                    rng.choice(procs).name, SCRATCH_REGISTER), rng.randint(0, 65535)
            else:
                # Full speed never lowers the fans below the table; the control takes them back.
                method, url, body = "PUT", "/api/v1/nodes/fans", 6500
            began = time.monotonic()
            try:
                status, _ = client.request(method, url, body)
                self.latencies.add(time.monotonic() - began, status)
            except (OSError, http.client.HTTPException):
                self.latencies.error()
            if rng.random() < 0.005:  # a client that goes away and comes back
                client.close()
                self.count("reconnects")
            next_at += interval
            pause = next_at - time.monotonic()
            if pause > 0:
                self.stop_event.wait(pause)
            else:
                next_at = time.monotonic()
        client.close()

    def open_stream(self, path, receive_buffer=None):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.sendall(("GET /api/v1/events?path=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                      path).encode())
        self.count("stream_connects")
        return sock

    def stream(self, index):
        """Reads a stream of a random board (or all of them) for a while, then hangs up."""
        rng = random.Random("%s-stream-%d" % (self.seed, index))
        while not self.stop_event.is_set():
            path = rng.choice(["boards", "fans"] + ["boards/" + b.name for b in self.rack.boards])
            until = time.monotonic() + rng.uniform(5, 60)
            try:
                sock = self.open_stream(path)
                with sock:
                    sock.settimeout(1)
                    while time.monotonic() < until and not self.stop_event.is_set():
                        try:
                            data = sock.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        self.count("events_read", data.count(b"\ndata:"))
            except OSError:
                pass
            self.count("reconnects")

    def stalled_stream(self, index):
        """A client that stops reading: the daemon must close it, and it comes back."""
        rng = random.Random("%s-stalled-%d" % (self.seed, index))
        while not self.stop_event.is_set():
            try:
                sock = self.open_stream("boards", receive_buffer=4096)
                with sock:
                    sock.recv(256)
                    # Read nothing more; the daemon's stall timeout must end it.
                    deadline = time.monotonic() + 120
                    while not self.stop_event.is_set() and time.monotonic() < deadline:
                        if self.stop_event.wait(2):
                            break
                        if closed(sock):
                            self.count("stalled_streams_closed")
                            break
            except OSError:
                pass
            self.count("reconnects")
            self.stop_event.wait(rng.uniform(0, 5))


def closed(sock):
    """True once the peer has closed SOCK: drains what is waiting without blocking."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(1 << 20)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


class EventRecorder:
    """The checked stream: all of "boards", read without falling behind. Keeps per rail the
    sequence of bands its notifications name, and the power-down events per board; the times
    it was not connected (or was told older values were replaced) are gaps."""

    def __init__(self, port, rack, stop_event):
        self.port = port
        self.stop_event = stop_event
        self.rails = {(b.name, r): None for b in rack.boards for r in b.rails}
        self.lock = threading.Lock()
        self.bands = {}  # (board, id) -> [band, ...], consecutive repeats dropped
        self.power_downs = {}
        self.gaps = []  # [start, end]
        self.connects = 0
        self.notifications = 0

    def run(self):
        gap_start = time.time()
        while not self.stop_event.is_set():
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("GET", "/api/v1/events?path=boards")
                response = conn.getresponse()
                if response.status != 200:
                    raise OSError("events: %d" % response.status)
                self.connects += 1
                subscribed = False
                while not self.stop_event.is_set():
                    line = response.fp.readline()
                    if not line:
                        break
                    if not subscribed and line.startswith(b": subscribed"):
                        subscribed = True
                        with self.lock:
                            self.gaps.append((gap_start, time.time()))
                    elif line.startswith(b"data:"):
                        self.take(json.loads(line[5:]))
                    elif line.startswith(b":") and b"replaced" in line:
                        now = time.time()
                        with self.lock:
                            self.gaps.append((now - 2.0, now))
                    elif line.startswith(b"event: overflow"):
                        break
                conn.close()
            except (OSError, http.client.HTTPException, ValueError):
                pass
            gap_start = time.time()
            self.stop_event.wait(0.5)

    def take(self, note):
        self.notifications += 1
        parts = note.get("path", "").split("/")
        if note.get("event") == "power_down" and len(parts) >= 2:
            with self.lock:
                self.power_downs[parts[1]] = self.power_downs.get(parts[1], 0) + 1
            return
        if note.get("type") not in (0, 1) or len(parts) != 5 or note.get("value") is None:
            return
        try:
            key = (parts[1], int(parts[3][3:]))
        except ValueError:
            return
        if key not in self.rails:
            return
        band = "normal" if parts[4] == "value" else parts[4]
        with self.lock:
            seq = self.bands.setdefault(key, ["normal"])
            if seq[-1] != band:
                seq.append(band)
