"""What the real daemon records, as an operator reads it: each state change once as it happens,
refused writes bounded per client address, and sensor logs of whole lines through a full disk."""

import http.client
import json
import os
import re
import subprocess
import time
import unittest

from harness import Daemon, DaemonTestCase, wait_until

ELEMENTS = ('<temperature_control enabled="false"/><damage_protection enabled="false"/>'
            '<timesync enabled="false"/>'
            '<monitor><frequency>1</frequency></monitor>')

NO_FILTERS = ('<temperature_control enabled="false"/><damage_protection enabled="false"/>'
              '<timesync enabled="false"/>'
              '<monitor><frequency>1</frequency><filter><absolute enabled="false"/>'
              '<relative enabled="false"/></filter></monitor>')

DATA_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] (;[^;]*)+$")


def health(daemon):
    status, body = daemon.request("GET", "/healthz")
    return status, json.loads(body)


class StateChangesEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def temperature_sensor(self, daemon, board):
        for candidate in daemon.get("boards/%s/sensors" % board)["children"]:
            leaves = {c["name"]: c["value"] for c in
                      daemon.get("boards/%s/sensors/%s" % (board, candidate), depth=1)["children"]}
            if leaves["type"] == "TEMPERATURE" and None not in (leaves["hnc"], leaves["hc"]):
                return candidate, leaves
        self.fail("no temperature sensor with HNC and HC on " + board)

    def test_each_crossing_and_return_is_written_as_it_happens(self):
        daemon = self.start_daemon()
        daemon.set("simulator/thermal", 0)
        sensor, leaves = self.temperature_sensor(daemon, "proc1")
        steer = "simulator/boards/proc1/sensors/%s/value" % sensor
        above = "Sensor value is above HNC (id = proc_1[%s]" % sensor[len("ID_"):]
        back = "Sensor value is is back to normal. (id = proc_1[%s]" % sensor[len("ID_"):]
        for cycle in range(1, 4):
            daemon.set(steer, (leaves["hnc"] + leaves["hc"]) / 2)
            wait_until(lambda: daemon.log().count(above) == cycle, timeout=10, what=above)
            daemon.set(steer, leaves["nom"])
            wait_until(lambda: daemon.log().count(back) == cycle, timeout=10, what=back)
        self.assertEqual(daemon.stop(), 0)
        log = daemon.log()
        self.assertEqual((log.count(above), log.count(back)), (3, 3))
        self.assertNotIn("back to normal. (id = proc_1[%s] (repeated" % sensor[len("ID_"):], log)

    def test_a_board_down_up_down_up_is_written_once_per_change(self):
        daemon = self.start_daemon()
        daemon.wait_log("*Monitor process started.")
        for reachable in (0, 1, 0, 1):
            daemon.set("simulator/boards/proc2/reachable", reachable)
            time.sleep(2.5)  # two monitor passes
        self.assertEqual(daemon.stop(), 0)
        lines = [line for line in daemon.log().splitlines() if "proc_2" in line]
        down = [line for line in lines if "Problem accessing board" in line]
        up = [line for line in lines if "Board proc_2 answers again" in line]
        self.assertEqual((len(down), len(up)), (2, 2), lines)
        self.assertLessEqual(len(lines), 6, lines)
        self.assertIn("answers again", lines[-1])


class WriteRecordsEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS
    REFUSED = 3000

    def test_refused_writes_from_one_address_are_bounded_and_counted(self):
        daemon = self.start_daemon(registry='<registry listen="127.0.0.1" trusted="127.0.0.1/32"/>')
        conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10,
                                          source_address=("127.0.0.2", 0))
        started = time.monotonic()
        for i in range(self.REFUSED):
            conn.request("PUT", "/api/v1/nodes/fans", body=json.dumps({"value": 2500 + i}),
                         headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 401)
        seconds = time.monotonic() - started
        conn.close()
        # A line break in a written path stays inside its line.
        status, _ = daemon.request("PUT", "/api/v1/nodes/boards/a%0A2027-01-01%20INFO%20forged",
                                   body="1", headers={"Content-Type": "text/plain"})
        self.assertEqual(status, 404)
        # The flood is over: its count is written within its period, not only at the stop.
        daemon.wait_log("more refused writes from 127.0.0.2 in ", timeout=15)
        self.assertEqual(daemon.stop(), 0)

        log = daemon.log().splitlines()
        recorded = [line for line in log if "Write from 127.0.0.2 " in line]
        counts = [int(m.group(1)) for m in (re.search(r"\.\.\. and (\d+) more refused writes? from "
                                                      r"127\.0\.0\.2 in \d+ s$", line)
                                            for line in log) if m]
        self.assertLessEqual(len(recorded), 5 + 2 * (seconds + 1), recorded[:3])
        self.assertEqual(len(recorded) + sum(counts), self.REFUSED)
        forged = [line for line in log if "forged" in line]
        self.assertEqual(len(forged), 1, forged)
        self.assertIn('to "boards/a\\x0a2027-01-01 INFO forged"', forged[0])


class FansTruthEndToEnd(DaemonTestCase):
    """What /healthz, /api/v1/fans and the fan leaves say when the fan board fails."""

    ELEMENTS = ('<damage_protection enabled="false"/><timesync enabled="false"/>'
                '<temperature_control><frequency>1</frequency></temperature_control>')

    def answers(self, daemon):
        get = daemon.request("GET", "/api/v1/nodes/fans/left_front")[0]
        put = daemon.put("fans/left_front", 5000)[0]
        listing = daemon.request("GET", "/api/v1/nodes/fans?depth=1")[0]
        status, body = daemon.request("GET", "/api/v1/fans")
        self.assertEqual(status, 200)
        return get, put, listing, json.loads(body)["mean"]

    def reasons(self, daemon, part):
        return wait_until(lambda: [r for r in health(daemon)[1]["reasons"] if part in r],
                          timeout=10, what=part + " in /healthz")

    def test_each_fan_fault_is_told_as_it_is(self):
        daemon = self.start_daemon()
        icb = "simulator/boards/icb/"
        self.assertEqual(self.answers(daemon)[:3], (200, 204, 200))

        daemon.set(icb + "fpga_write_fail", 1)
        self.reasons(daemon, "fans cannot be written: Fan left_front: FPGA write")
        self.assertFalse([r for r in health(daemon)[1]["reasons"] if "fans at full speed" in r])
        get, put, listing, mean = self.answers(daemon)
        self.assertEqual((get, put, listing), (200, 502, 200))
        self.assertIsNotNone(mean)

        daemon.set(icb + "fpga_fail", 1)
        self.reasons(daemon, "fan speeds cannot be read: Fan left_front: FPGA read")
        self.assertEqual(self.answers(daemon), (502, 502, 200, None))
        daemon.set(icb + "fpga_fail", 0)
        daemon.set(icb + "fpga_write_fail", 0)

        daemon.set(icb + "reachable", 0)
        self.reasons(daemon, "fans cannot be written: Fan left_front: Board icb_0 does not answer")
        self.assertEqual(self.answers(daemon), (503, 503, 200, None))
        # Any leaf of a board that does not answer is 503, a sensor's as a fan's.
        sensor = daemon.request("GET", "/api/v1/nodes/boards/icb/sensors/ID_1/value")
        self.assertEqual(sensor[0], 503, sensor)
        self.assertIn("does not answer", json.loads(sensor[1])["error"])
        daemon.set(icb + "reachable", 1)
        wait_until(lambda: not [r for r in health(daemon)[1]["reasons"] if "fans cannot" in r],
                   timeout=10, what="the fans written again")
        self.assertEqual(self.answers(daemon)[:3], (200, 204, 200))


class FullDiskEndToEnd(DaemonTestCase):
    """The log directory on a small tmpfs of its own, filled and freed while the daemon runs."""

    ELEMENTS = NO_FILTERS

    def mount(self, daemon):
        os.makedirs(daemon.log_dir)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", daemon.log_dir],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", daemon.log_dir])

    def test_sensor_logs_stay_whole_and_lost_lines_are_told(self):
        daemon = Daemon(elements=self.ELEMENTS)
        self.addCleanup(daemon.dir.cleanup)
        self.mount(daemon)
        self.addCleanup(daemon.stop)
        daemon.start()
        sensors = os.path.join(daemon.log_dir, "sensors")
        wait_until(lambda: os.path.isdir(sensors) and len(os.listdir(sensors)) > 1, timeout=10,
                   what="the sensor logs")
        filler = os.path.join(daemon.log_dir, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"x" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        reason = re.compile(r"^sensor log of \S+ cannot be written: No space left on device$")
        # The files' last pages take a few dozen lines more before a write fails.
        wait_until(lambda: any(reason.match(r) for r in health(daemon)[1]["reasons"]), timeout=90,
                   interval=0.5, what="the full disk in /healthz")
        status, body = daemon.request("GET", "/metrics")
        lost = [float(line.rsplit(" ", 1)[1]) for line in body.decode().splitlines()
                if line.startswith("talvor_sensor_log_lost_lines_total{")]
        self.assertTrue(lost and max(lost) > 0, lost)
        self.assertEqual(daemon.request("GET", "/api/v1/fans")[0], 200)
        time.sleep(2)
        os.remove(filler)
        wait_until(lambda: not any(r.startswith("sensor log of ") for r in health(daemon)[1]["reasons"]),
                   timeout=15, what="the sensor logs written again")
        time.sleep(2)
        self.assertIsNone(daemon.proc.poll())
        self.assertEqual(daemon.stop(), 0)

        for name in os.listdir(sensors):
            with open(os.path.join(sensors, name)) as f:
                content = f.read()
            self.assertTrue(content.endswith("\n"), name)
            columns = None
            for number, line in enumerate(content.splitlines()):
                if line.startswith("[TIME]"):
                    columns = line.count(";")
                elif line.startswith("["):
                    self.assertRegex(line, DATA_LINE, "%s:%d" % (name, number + 1))
                    self.assertEqual(line.count(";"), columns, "%s:%d: %s" % (name, number + 1, line))
                else:
                    self.assertTrue(line == "" or line[0] in "-*", "%s:%d: %s" % (name, number + 1, line))


if __name__ == "__main__":
    unittest.main()
