"""The real daemon's log holds a fault that repeats every pass down to its changes: two failing
sensors, whose lines alternate, are each written once while they fail and once when back."""

import time
import unittest

from harness import DaemonTestCase

ELEMENTS = ('<temperature_control enabled="false"/><damage_protection enabled="false"/>'
            '<timesync enabled="false"/>'
            '<monitor><frequency>1</frequency></monitor>')


class LogRepeatsEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def test_failing_sensors_are_logged_once_each_and_when_back(self):
        daemon = self.start_daemon()
        sensors = daemon.get("boards/proc1/sensors")["children"][:2]
        for sensor in sensors:
            daemon.set("simulator/boards/proc1/sensors/%s/fail" % sensor, 1)
        texts = ["Problem accessing sensor id: %s on board proc_1" % s[len("ID_"):] for s in sensors]
        for text in texts:
            daemon.wait_log(text)
        time.sleep(3.5)  # at least three more monitor passes
        for sensor in sensors:
            daemon.set("simulator/boards/proc1/sensors/%s/fail" % sensor, 0)
        back = ["Sensor id: %s on board proc_1 reads again (" % s[len("ID_"):] for s in sensors]
        for text in back:
            daemon.wait_log(text)
        self.assertEqual(daemon.stop(), 0)

        log = daemon.log().splitlines()
        for text, again in zip(texts, back):
            self.assertEqual(len([line for line in log if text in line]), 1, text)
            line = next(line for line in log if again in line)
            missed = int(line.rsplit("(", 1)[1].split()[0])
            self.assertGreaterEqual(missed, 3, line)


if __name__ == "__main__":
    unittest.main()
