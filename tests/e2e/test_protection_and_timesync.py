"""Damage protection and time synchronisation of the real daemon on the simulated rack."""

import unittest

from harness import DaemonTestCase, wait_until

ELEMENTS = ('<temperature_control enabled="false"/><monitor enabled="false"/>'
            '<damage_protection><frequency>1</frequency></damage_protection>'
            '<timesync><frequency>1</frequency><delta>2</delta></timesync>')


def temperature_sensor(daemon, board):
    """The first temperature sensor of BOARD with a valid upper non-recoverable threshold."""
    for sensor in daemon.get("boards/%s/sensors" % board)["children"]:
        leaves = {c["name"]: c["value"]
                  for c in daemon.get("boards/%s/sensors/%s" % (board, sensor), depth=1)["children"]}
        if leaves["type"] == "TEMPERATURE" and leaves["hnr"] is not None:
            return sensor, leaves
    raise AssertionError("no temperature sensor with an HNR on " + board)


class DamageProtectionEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def test_a_board_past_its_hnr_is_powered_down_with_the_critical_lines(self):
        daemon = self.start_daemon()
        daemon.set("simulator/thermal", 0)
        sensor, leaves = temperature_sensor(daemon, "proc1")
        number = sensor[len("ID_"):]
        value = leaves["hnr"] + 5
        daemon.set("simulator/boards/proc1/sensors/%s/value" % sensor, value)
        wait_until(lambda: daemon.value("simulator/boards/proc1/power_downs") > 0,
                   timeout=10, what="a power-down of proc1")
        lines = [line for line in daemon.log().splitlines() if "CRITICAL" in line]
        expected = [
            "Value of sensor id: %s on board proc_1 is higher than HNR!!! (value = %g; HNR = %g)"
            % (number, value, leaves["hnr"]),
            "!!! Shutting down board proc_1 to prevent damage.",
            "Sensor source board will be powered off now.",
        ]
        self.assertGreaterEqual(len(lines), len(expected), lines)
        for line, text in zip(lines, expected):
            self.assertTrue(line.endswith(text), (line, text))
        self.assertEqual(daemon.value("boards/proc1/board_info/power_status"), "OFF")


class TimeSyncEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def test_a_clock_30_s_off_is_set_back(self):
        daemon = self.start_daemon()
        daemon.wait_log("*Time synchronization process started.")
        daemon.set("simulator/boards/proc2/clock_offset", 30.0)
        daemon.wait_log("Synchronizing time on board proc_2 - difference is -30 seconds.")
        self.assertLess(abs(daemon.value("simulator/boards/proc2/clock_offset")), 2)


if __name__ == "__main__":
    unittest.main()
