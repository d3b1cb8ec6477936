"""A board that answers every call slowly costs only itself: on the simulated rack with one
processing board delayed 5 s per call, the workers pass every second on time for the others,
/healthz names the late board within a period, and the watchdog is fed throughout."""

import json
import os
import re
import time
import unittest

from harness import wait_until
from test_service import ManagedDaemonCase

# Every worker passes each second; the monitor writes every pass (no change filter), so a gap in
# a board's sensor log is a pass it missed.
EVERY_SECOND = ('<monitor><frequency>1</frequency><filter><absolute enabled="false"/>'
                '<relative enabled="false">0</relative></filter></monitor>'
                '<damage_protection><frequency>1</frequency></damage_protection>'
                '<temperature_control><frequency>1</frequency>'
                '<fans><set lower="0" upper="40" rpm="2500"/><set lower="35" upper="60" rpm="3500"/>'
                '</fans></temperature_control>')
LINE_TIME = re.compile(r"^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d(?:\.\d+)?)")


def line_times(path):
    """The seconds of the day of every data line of a sensor log."""
    times = []
    with open(path) as f:
        for line in f:
            match = LINE_TIME.match(line)
            if match:
                hours, minutes, seconds = match.group(4, 5, 6)
                times.append(int(hours) * 3600 + int(minutes) * 60 + float(seconds))
    return times


WORKERS = ("monitor", "damage_protection", "temperature_control")


class LateBoard(ManagedDaemonCase):
    ELEMENTS = EVERY_SECOND

    def workers(self, daemon):
        return {w["name"]: w for w in self.health(daemon)["workers"]}

    def health(self, daemon):
        status, body = daemon.request("GET", "/healthz")
        return json.loads(body)

    def test_a_slow_board_is_late_and_every_other_board_is_served_on_time(self):
        interval = 4.0
        daemon, notify = self.start_managed(watchdog_seconds=interval)
        notify.wait_for("READY")
        wait_until(lambda: all(self.workers(daemon)[name]["passes"] >= 2 for name in WORKERS),
                   timeout=15, what="two passes of each worker")
        self.addCleanup(lambda: daemon.proc.poll() is None and
                        daemon.set("simulator/boards/proc1/delay_ms", 0))
        daemon.set("simulator/boards/proc1/delay_ms", 5000)
        delayed = time.monotonic()

        def named():
            return any("proc1" in reason or "proc_1" in reason
                       for reason in self.health(daemon).get("reasons", []))

        notify.collect(5, until=named)
        self.assertLess(time.monotonic() - delayed, 1 + 0.5 + 1, "not named within a period")
        reasons = self.health(daemon)["reasons"]
        self.assertTrue(any("did not answer within 0.5 s" in r for r in reasons), reasons)

        watched = time.monotonic()
        before = self.workers(daemon)
        notify.collect(8)
        after = self.workers(daemon)
        for name in WORKERS:
            # A pass of at most the deadline and the work, then a period's wait: 5 in 8 s.
            self.assertGreaterEqual(after[name]["passes"] - before[name]["passes"], 5, name)
            self.assertLess(after[name]["last_pass_seconds"], 0.9, after[name])
        feeds = [watched] + notify.times("WATCHDOG", since=watched)
        gaps = [b - a for a, b in zip(feeds, feeds[1:])]
        self.assertGreaterEqual(len(gaps), 3, gaps)
        self.assertLess(max(gaps), interval, gaps)

        # Every other board's sensor log: no gap over two periods since the delay began.
        now = time.time()
        since = time.localtime(now - (time.monotonic() - delayed) + 1)
        start = since.tm_hour * 3600 + since.tm_min * 60 + since.tm_sec
        for label in ("proc_2", "icb_0", "os_0"):
            times = [t for t in line_times(os.path.join(daemon.log_dir, "sensors",
                                                        label + ".log")) if t >= start]
            self.assertGreaterEqual(len(times), 5, label)
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertLessEqual(max(gaps), 2.0, (label, gaps))
        # Once per change and worker (monitor, damage protection, temperature control).
        self.assertEqual(daemon.log().count("Board proc_1 did not answer within 0.5 s"), 3)

        daemon.set("simulator/boards/proc1/delay_ms", 0)
        daemon.wait_log("Board proc_1 answers again")
        self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
