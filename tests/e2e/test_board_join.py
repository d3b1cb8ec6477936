"""Boards whose BMC answers only after the start join the registry: their subtree, and for the
fan board the fans node, which temperature control then drives."""

import os
import re
import tempfile
import time
import unittest

from harness import DEFAULT_RACK, DaemonTestCase, wait_until

FAN_REFERENCES = [0x40, 0x48, 0x50, 0x58, 0x60, 0x68]
TABLE_COUNTS = {1935483 // rpm for rpm in (2500, 3500, 4500, 6500)}
CONTROL = ('<temperature_control><frequency>1</frequency><fans>'
           '<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="50" rpm="3500"/>'
           '<set lower="45" upper="60" rpm="4500"/><set lower="55" upper="70" rpm="6500"/>'
           '</fans></temperature_control>')
# What the joiner adds within: its poll (0.5 s) and the simulator's answer, with room for a
# loaded machine.
JOIN_SECONDS = 3


class BoardJoin(DaemonTestCase):

    def rack_with_absent(self, *names):
        """The default rack with the boards NAMES absent at start; the fans start at 2500 RPM."""
        with open(DEFAULT_RACK) as f:
            text = f.read().replace('count="297"', 'count="774"')
        for name in names:
            text, n = re.subn(r'(<board [^>]*name="%s")' % name, r'\1 reachable="false"', text)
            self.assertEqual(n, 1, name)
        tmp = tempfile.TemporaryDirectory(prefix="talvor-join-")
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "rack.xml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def children(self, daemon, path):
        return daemon.get(path)["children"]

    def references(self, daemon):
        return [daemon.value("simulator/boards/icb/fpga/%d" % a) for a in FAN_REFERENCES]

    def test_fan_board_answering_later_brings_its_nodes_and_fan_control(self):
        daemon = self.start_daemon(elements=CONTROL, rack=self.rack_with_absent("icb", "proc2"))
        daemon.wait_log("Temperature Control settings:")
        self.assertNotIn("icb", self.children(daemon, "boards"))
        self.assertNotIn("fans", self.children(daemon, ""))
        self.assertEqual(daemon.request("GET", "/api/v1/nodes/fans")[0], 404)
        daemon.wait_log("Fans can't be set to maximum speed (there is no fans node (no fan "
                        "board)): no fans node.")
        self.assertEqual(self.references(daemon), [774] * 6)

        daemon.set("simulator/boards/icb/reachable", 1)
        started = time.monotonic()
        wait_until(lambda: "icb" in self.children(daemon, "boards"), timeout=JOIN_SECONDS,
                   what="boards/icb")
        wait_until(lambda: "fans" in self.children(daemon, ""), timeout=JOIN_SECONDS,
                   what="the fans node")
        self.assertLess(time.monotonic() - started, JOIN_SECONDS)
        self.assertEqual(self.children(daemon, "fans"),
                         ["left_front", "left_middle", "left_rear", "right_front",
                          "right_middle", "right_rear"])
        self.assertEqual(self.children(daemon, "boards/icb"), ["board_info", "sensors"])
        self.assertIsNotNone(daemon.value("boards/icb/sensors/ID_1/value"))
        self.assertEqual(daemon.value("boards/icb/board_info/type"), "ICB")
        self.assertIn("Board icb answered", daemon.log())
        self.assertNotIn("proc2", self.children(daemon, "boards"), "still absent")

        # Temperature control drives the new fans within a period or two.
        wait_until(lambda: self.references(daemon)[0] != 774 and
                   len(set(self.references(daemon))) == 1 and
                   self.references(daemon)[0] in TABLE_COUNTS,
                   timeout=5, what="the control to drive the fans")
        self.assertIn("Fans changed from", daemon.log().split("Board icb answered")[1])

        daemon.set("simulator/boards/proc2/reachable", 1)
        wait_until(lambda: "proc2" in self.children(daemon, "boards"), timeout=JOIN_SECONDS,
                   what="boards/proc2")
        self.assertEqual(daemon.stop(), 0)
        self.assertIn("Fans changed from", daemon.log().split("***Platform daemon is stopping.")[1])

    def test_disabled_control_sets_late_fans_to_full_speed(self):
        daemon = self.start_daemon(elements=CONTROL.replace("<temperature_control>",
                                                            '<temperature_control enabled="false">'),
                                   rack=self.rack_with_absent("icb"))
        daemon.wait_log("Temperature Control settings:")
        daemon.set("simulator/boards/icb/reachable", 1)
        wait_until(lambda: self.references(daemon) == [297] * 6, timeout=JOIN_SECONDS,
                   what="the late fans at full speed")
        daemon.wait_log("Fans are set to maximum speed: temperature control is disabled.")


if __name__ == "__main__":
    unittest.main()
