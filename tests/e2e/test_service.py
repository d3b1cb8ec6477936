"""The daemon under a service manager: readiness, status, watchdog and stopping through a
NOTIFY_SOCKET datagram socket of the test's own."""

import json
import os
import signal
import socket
import tempfile
import time
import unittest

from harness import DaemonTestCase

# Temperature control passes each second, so a board call delay of a few seconds hangs its
# pass; damage protection waits an hour after its first, so only the control is late.
FAST = ('<monitor><frequency>1</frequency></monitor>'
        '<damage_protection><frequency>3600</frequency></damage_protection>'
        '<temperature_control><frequency>1</frequency>'
        '<fans><set lower="0" upper="40" rpm="2500"/><set lower="35" upper="60" rpm="3500"/>'
        '</fans></temperature_control>')


class NotifySocket:
    """The manager's end: records every datagram with its arrival time."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (monotonic time, {field: value})

    def close(self):
        self.sock.close()

    def receive(self, timeout):
        """One datagram within TIMEOUT seconds, or None."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        fields = dict(line.split("=", 1) for line in data.splitlines() if "=" in line)
        self.messages.append((time.monotonic(), fields))
        return fields

    def wait_for(self, field, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            fields = self.receive(deadline - time.monotonic())
            if fields and field in fields:
                return fields
        raise AssertionError("no %s within %s s" % (field, timeout))

    def collect(self, seconds, until=None):
        """Records datagrams for SECONDS, or until UNTIL() is true; returns UNTIL's last value."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if until is not None and until():
                return True
            self.receive(min(max(end - time.monotonic(), 0.01), 0.1))
        return until is not None and until()

    def times(self, field, since=0.0):
        return [t for t, fields in self.messages if field in fields and t >= since]


class LastPassEnd:
    """When a worker's pass count last grew, as seen by polling /healthz."""

    def __init__(self, daemon, worker):
        self.daemon, self.worker = daemon, worker
        self.passes, self.seen = None, time.monotonic()
        self.poll()

    def poll(self):
        status, body = self.daemon.request("GET", "/healthz")
        passes = next(w["passes"] for w in json.loads(body)["workers"] if w["name"] == self.worker)
        if passes != self.passes:
            self.passes, self.seen = passes, time.monotonic()

    def watch(self):
        """poll() as a collect() condition that never ends the collecting."""
        self.poll()
        return False


class ManagedDaemonCase(DaemonTestCase):
    """A daemon started as a service manager starts it: a notify socket of the test's own."""

    def start_managed(self, watchdog_seconds):
        directory = tempfile.TemporaryDirectory(prefix="talvor-notify-")
        self.addCleanup(directory.cleanup)
        notify = NotifySocket(directory.name)
        self.addCleanup(notify.close)
        env = {"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": str(int(watchdog_seconds * 1e6))}
        return self.start_daemon(env=env, wait=False), notify


class ServiceManager(ManagedDaemonCase):
    ELEMENTS = FAST

    def test_ready_after_serving_then_keepalives_then_stopping(self):
        interval = 2.0
        daemon, notify = self.start_managed(watchdog_seconds=interval)
        ready = notify.wait_for("READY")
        status, _ = daemon.request("GET", "/healthz")
        self.assertEqual(status, 200)
        self.assertEqual(ready["READY"], "1")
        self.assertRegex(ready["STATUS"], r"^9 boards, 6 fans, \d of 4 workers running$")

        start = time.monotonic()
        notify.collect(2.5 * interval)
        feeds = [start] + notify.times("WATCHDOG", since=start)
        gaps = [b - a for a, b in zip(feeds, feeds[1:])]
        self.assertGreaterEqual(len(gaps), 4, gaps)  # every half interval
        self.assertLess(max(gaps), interval, gaps)

        daemon.proc.send_signal(signal.SIGTERM)
        self.assertEqual(notify.wait_for("STOPPING")["STOPPING"], "1")
        self.assertEqual(daemon.stop(), 0)

    def test_hung_pass_stops_the_feeding_and_the_log_names_the_worker(self):
        interval = 2.0
        daemon, notify = self.start_managed(watchdog_seconds=interval)
        notify.wait_for("READY")
        notify.collect(interval)
        self.assertTrue(notify.times("WATCHDOG"))

        # Longer than the test: a pass that was under way makes at most its board calls from
        # before the delay. Ended early, should a check fail, so the stop need not wait it out.
        self.addCleanup(lambda: daemon.proc.poll() is None and
                        daemon.set("simulator/boards/icb/delay_ms", 0))
        daemon.set("simulator/boards/icb/delay_ms", 60000)
        last_pass = LastPassEnd(daemon, "temperature_control")

        def feeding_stopped():
            last_pass.poll()
            return "Watchdog no longer fed" in daemon.log()

        self.assertTrue(notify.collect(15, until=feeding_stopped), "the feeding did not stop")
        notify.collect(interval, until=last_pass.watch)
        # The feeding stops once the last pass is an interval old, at the next check (every
        # half interval).
        self.assertFalse(notify.times("WATCHDOG", since=last_pass.seen + 2 * interval))
        stopped = daemon.log()[daemon.log().index("Watchdog no longer fed"):].splitlines()[0]
        self.assertIn("temperature_control has ended no pass for", stopped)
        self.assertNotIn("damage_protection", stopped)

        daemon.set("simulator/boards/icb/delay_ms", 0)
        self.assertTrue(notify.collect(15, until=lambda: "Watchdog fed again." in daemon.log()))
        resumed = time.monotonic()
        notify.collect(interval)
        self.assertTrue(notify.times("WATCHDOG", since=resumed))
        self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
