"""Boards added to or removed from the simulated rack join or leave at a SIGHUP reload, as boards
that come and go do: a new board appears in the tree and is monitored, a removed one leaves the
tree, the metrics and its sensor log, and no worker restarts; the fan board leaving sets the fans
to full speed first."""

import os
import re
import signal
import tempfile
import time
import unittest

from harness import DEFAULT_RACK, DaemonTestCase, wait_until

ELEMENTS = ('<monitor><frequency>1</frequency></monitor>'
            '<timesync><frequency>1</frequency><delta>0</delta></timesync>'
            '<damage_protection><frequency>1</frequency></damage_protection>'
            '<temperature_control><frequency>1</frequency><fans>'
            '<set lower="0" upper="70" rpm="3500"/></fans></temperature_control>')


def without(text, *addresses):
    for address in addresses:
        text, n = re.subn(r'\s*<board address="%s".*?</board>' % address, "", text, flags=re.S)
        assert n == 1, address
    return text


class ReloadBoards(DaemonTestCase):

    def setUp(self):
        with open(DEFAULT_RACK) as f:
            self.full_rack = f.read()
        tmp = tempfile.TemporaryDirectory(prefix="talvor-reload-boards-")
        self.addCleanup(tmp.cleanup)
        self.rack = os.path.join(tmp.name, "rack.xml")

    def start(self, rack_text):
        self.write_rack(rack_text)
        return self.start_daemon(elements=ELEMENTS, rack=self.rack)

    def write_rack(self, text):
        with open(self.rack, "w") as f:
            f.write(text)

    def reload(self, daemon, generation):
        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_log("Configuration reloaded from %s: generation %d" % (daemon.config,
                                                                            generation))

    def boards(self, daemon):
        return daemon.get("boards")["children"]

    def sensor_series(self, daemon, board):
        """The board's sensor readings and board states in /metrics (its counters stay)."""
        _, body = daemon.request("GET", "/metrics")
        return [line for line in body.decode().splitlines()
                if line.startswith(("talvor_sensor_", "talvor_board_up", "talvor_board_info"))
                and 'board="%s"' % board in line and "_total" not in line]

    def clock_sets(self, daemon, board):
        _, body = daemon.request("GET", "/metrics")
        for line in body.decode().splitlines():
            if line.startswith('talvor_board_clock_corrections_total{board="%s"}' % board):
                return float(line.rsplit(" ", 1)[1])
        return None

    def open_sensor_logs(self, daemon):
        fds = "/proc/%d/fd" % daemon.proc.pid
        names = []
        for fd in os.listdir(fds):
            try:
                names.append(os.readlink(os.path.join(fds, fd)))
            except OSError:
                pass  # closed meanwhile
        return sorted(os.path.basename(n) for n in names if "/sensors/" in n)

    def test_a_board_added_is_monitored_and_one_removed_is_gone_without_a_restart(self):
        daemon = self.start(without(self.full_rack, "proc:2"))
        daemon.wait_log("*Monitor process started.")
        daemon.set("simulator/thermal", 0)
        self.assertNotIn("proc2", self.boards(daemon))
        # proc1 has a sensor log open: a reading outside its band was written.
        daemon.set("simulator/boards/proc1/sensors/ID_8/value", 12.7)
        wait_until(lambda: "proc_1.log" in self.open_sensor_logs(daemon), what="proc1's log")

        self.write_rack(self.full_rack)
        self.reload(daemon, 2)
        daemon.wait_log("Configuration reload: board proc2 (proc:2) added")
        wait_until(lambda: "proc2" in self.boards(daemon), timeout=5, what="boards/proc2")
        self.assertIsNotNone(daemon.value("boards/proc2/sensors/ID_8/value"))
        daemon.set("simulator/boards/proc2/sensors/ID_8/value", 12.8)
        wait_until(lambda: any("12.8" in line for line in self.sensor_series(daemon, "proc2")),
                   timeout=5, what="the monitor to read proc2")
        wait_until(lambda: os.path.exists(os.path.join(daemon.log_dir, "sensors", "proc_2.log")),
                   timeout=5, what="proc2's sensor log")

        self.write_rack(without(self.full_rack, "proc:1"))
        self.reload(daemon, 3)
        daemon.wait_log("Configuration reload: board proc1 (proc:1) removed")
        wait_until(lambda: "proc1" not in self.boards(daemon), timeout=5, what="proc1 to go")
        self.assertEqual(daemon.request("GET", "/api/v1/nodes/boards/proc1")[0], 404)
        self.assertNotIn("proc1", daemon.get("simulator/boards")["children"])
        wait_until(lambda: not self.sensor_series(daemon, "proc1"), timeout=5,
                   what="proc1's series to go: %s" % self.sensor_series(daemon, "proc1")[:3])
        wait_until(lambda: "proc_1.log" not in self.open_sensor_logs(daemon), timeout=5,
                   what="proc1's log to close")
        _, body = daemon.request("GET", "/healthz")
        self.assertNotIn("proc1", body.decode())

        # Time sync sets every clock each pass here (delta 0): proc1's no more, proc3's still.
        sets = self.clock_sets(daemon, "proc1"), self.clock_sets(daemon, "proc3")
        time.sleep(2.5)
        self.assertEqual(self.clock_sets(daemon, "proc1"), sets[0])
        self.assertGreater(self.clock_sets(daemon, "proc3"), sets[1])

        # The others go on: proc3 still read, by the same workers.
        daemon.set("simulator/boards/proc3/sensors/ID_8/value", 12.65)
        wait_until(lambda: any("12.65" in line for line in self.sensor_series(daemon, "proc3")),
                   timeout=5, what="proc3 still monitored")
        log = daemon.log()
        for worker in ("Monitor", "Damage Protection", "Temperature Control",
                       "Time synchronization"):
            self.assertEqual(log.count("*%s process started." % worker), 1, worker)
        self.assertEqual(log.count("board proc2 (proc:2) added"), 1)
        self.assertNotIn("Board proc2 answered", log, "one line per board added")
        self.assertNotIn("Problem accessing board: proc_1", log)

    def test_the_fan_board_leaving_sets_the_fans_to_full_speed_first_and_coming_back_drives_them(
            self):
        daemon = self.start(self.full_rack)
        daemon.wait_log("Fans changed from")
        self.write_rack(without(self.full_rack, "icb:0"))
        self.reload(daemon, 2)
        log = daemon.log()
        full = log.find("Fans are set to maximum speed: the fan board was removed from the "
                        "configuration.")
        self.assertGreater(full, 0)
        self.assertGreater(log.find("Configuration reload: board icb (icb:0) removed"), full)
        wait_until(lambda: "fans" not in daemon.get("")["children"], timeout=5,
                   what="the fans node to go")
        _, body = daemon.request("GET", "/healthz")
        self.assertIn("no fans node: the fans are not controlled", body.decode())

        self.write_rack(self.full_rack)
        self.reload(daemon, 3)
        wait_until(lambda: "fans" in daemon.get("")["children"], timeout=5,
                   what="the fans node back")
        wait_until(lambda: daemon.value("fans/left_front") < 5000, timeout=10,
                   what="the table to drive the new fans")
        wait_until(lambda: daemon.value("simulator/boards/icb/fpga/64") == 1935483 // 3500,
                   timeout=10, what="the fans at the table's speed")


if __name__ == "__main__":
    unittest.main()
