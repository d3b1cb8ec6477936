"""The real daemon's log collapses a fault that repeats every pass into one line and a count."""

import time
import unittest

from harness import DaemonTestCase

ELEMENTS = ('<temperature_control enabled="false"/><damage_protection enabled="false"/>'
            '<timesync enabled="false"/>'
            '<monitor><frequency>1</frequency></monitor>')


class LogRepeatsEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def test_a_failing_sensor_is_logged_once_then_counted_at_stop(self):
        daemon = self.start_daemon()
        sensor = daemon.get("boards/proc1/sensors")["children"][0]
        daemon.set("simulator/boards/proc1/sensors/%s/fail" % sensor, 1)
        text = "Problem accessing sensor id: %s on board proc_1" % sensor[len("ID_"):]
        daemon.wait_log(text)
        time.sleep(3.5)  # at least three more monitor passes
        self.assertEqual(daemon.stop(), 0)

        lines = [line for line in daemon.log().splitlines() if text in line]
        self.assertEqual(len(lines), 2, lines)
        self.assertNotIn("(repeated", lines[0])
        self.assertRegex(lines[1], r"\(repeated \d+ times\)$")
        repeats = int(lines[1].rsplit("(repeated ", 1)[1].split()[0])
        self.assertGreaterEqual(repeats, 3)


if __name__ == "__main__":
    unittest.main()
