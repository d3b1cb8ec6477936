"""Memory of stalled event streams in the real daemon: a 100 x 100 simulated rack notifying every
reading every second (monitor at frequency 1, filters off), STREAMS streams (default 512) that
read their header and then nothing, spread over 16 trusted loopback addresses, and one live
stream that reads everything. Prints RSS without streams, idle (the live stream only), with the
stalled streams (the largest of a few samples) and after they closed, and how many sensors'
values the live stream saw in each second of the stall, without an overflow. Each DAEMON is measured in turn.

Usage: python3 bench/streams.py DAEMON [DAEMON...]   (STREAMS, HOLD_SECONDS in the environment)
"""

import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from memory import big_rack, free_port  # noqa: E402

STREAMS = int(os.environ.get("STREAMS", "512"))
HOLD = float(os.environ.get("HOLD_SECONDS", "20"))
WORKERS = ('<monitor><frequency>1</frequency><filter><absolute enabled="false"/>'
           '<relative enabled="false"/></filter></monitor>'
           '<temperature_control enabled="false"/><damage_protection enabled="false"/>'
           '<timesync enabled="false"/>')
VALUE = re.compile(rb'"path":"(boards/[^"]+/value)"')


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_stream(port, source, receive_buffer):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"GET /api/v1/events?path=boards HTTP/1.1\r\nHost: x\r\n\r\n")
    sock.settimeout(10)
    head = b""
    while b": subscribed\n\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("stream from %s refused" % source)
        head += chunk
    return sock


class LiveStream(threading.Thread):
    """Reads a stream to its end; counts the distinct value paths of each second."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.seconds, self.overflow, self.done = sock, {}, False, False

    def run(self):
        rest = b""
        while not self.done:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            data = rest + chunk
            cut = data.rfind(b"\n\n")
            rest = data[cut + 2:] if cut >= 0 else data
            if b"event: overflow" in data:
                self.overflow = True
            second = int(time.monotonic())
            self.seconds.setdefault(second, set()).update(VALUE.findall(data[:cut + 2]))


def measure(daemon, rack):
    with tempfile.TemporaryDirectory(prefix="talvor-streams-") as tmp:
        config = os.path.join(tmp, "talvor-platformd.xml")
        with open(config, "w") as f:
            f.write('<talvor-platformd><bmc backend="simulator" rack="%s"/>'
                    '<registry listen="127.0.0.1" max-connections="2048" event-stall-timeout="3600"/>'
                    '%s</talvor-platformd>' % (rack, WORKERS))
        port = free_port()
        proc = subprocess.Popen([daemon, "-c", config, "-l", os.path.join(tmp, "log"), "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stalled, live = [], None
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5).read()
                    break
                except OSError:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise SystemExit("streams: the daemon did not come up")
                    time.sleep(0.2)
            time.sleep(5)  # a few passes
            bare = rss_kib(proc.pid)
            live = LiveStream(open_stream(port, "127.0.0.2", 0))
            live.start()
            time.sleep(8)  # the shared log fills up
            idle = rss_kib(proc.pid)
            for i in range(STREAMS):
                stalled.append(open_stream(port, "127.0.1.%d" % (1 + i % 16), 4096))
            start = int(time.monotonic()) + 2
            peak = 0
            end = time.monotonic() + HOLD
            while time.monotonic() < end:
                time.sleep(1)
                peak = max(peak, rss_kib(proc.pid))
            stop = int(time.monotonic()) - 1
            for sock in stalled:
                sock.close()
            stalled = []
            time.sleep(5)
            after = rss_kib(proc.pid)
            live.done = True
            seconds = [len(live.seconds.get(s, ())) for s in range(start, stop)]
            every = set().union(*(live.seconds.get(s, set()) for s in range(start, stop)))
            return bare, idle, peak, after, seconds, len(every), live.overflow
        finally:
            for sock in stalled:
                sock.close()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    with tempfile.TemporaryDirectory(prefix="talvor-streams-rack-") as tmp:
        rack = os.path.join(tmp, "rack-100x100.xml")
        big_rack(rack, 100, 100)
        for daemon in sys.argv[1:]:
            bare, idle, peak, after, seconds, every, overflow = measure(os.path.abspath(daemon), rack)
            print("== %s: %d stalled streams, 100 x 100 rack at frequency 1" % (daemon, STREAMS))
            print("RSS without streams %.1f MiB; idle (the live stream only) %.1f MiB, with the "
                  "stalled streams %.1f MiB (+%.1f MiB, %.1f KiB each), after they closed %.1f MiB "
                  "(%+.1f%% of idle)"
                  % (bare / 1024, idle / 1024, peak / 1024, (peak - idle) / 1024,
                     (peak - idle) / STREAMS, after / 1024, 100.0 * (after - idle) / idle))
            print("live stream: distinct sensor values per second %s of the %d it got in all, "
                  "overflow: %s" % (seconds, every, "yes" if overflow else "no"))


if __name__ == "__main__":
    main()
