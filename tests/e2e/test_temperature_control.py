"""The temperature control on a simulated rack: the fans follow the temperatures, and a stopped
daemon leaves them at full speed."""

import json
import os
import re
import tempfile
import time
import unittest

from harness import DEFAULT_RACK, DaemonTestCase, wait_until

FAN_BOARD = "icb"  # the default rack's fan board
FAN_REFERENCES = [0x40, 0x48, 0x50, 0x58, 0x60, 0x68]
FAN_NAMES = ["left_front", "left_middle", "left_rear", "right_front", "right_middle", "right_rear"]
TABLE = [(0, 40, 2500), (35, 50, 3500), (45, 60, 4500), (55, 70, 6500)]
# The reference register count of each row's speed.
ROW_COUNTS = {1935483 // rpm: rpm for _, _, rpm in TABLE}


def control_element(enabled=True, frequency=1, table=TABLE):
    rows = "".join('<set lower="%d" upper="%d" rpm="%d"/>' % row for row in table)
    return ('<temperature_control enabled="%s"><frequency>%d</frequency><fans>%s</fans>'
            "</temperature_control>" % ("true" if enabled else "false", frequency, rows))


def control_worker(daemon):
    status, body = daemon.request("GET", "/healthz")
    return next(w for w in json.loads(body)["workers"] if w["name"] == "temperature_control")


def control_passes(daemon):
    """Control passes ended so far, failed ones included."""
    return control_worker(daemon)["passes"]


class TemperatureControlTest(DaemonTestCase):

    def references(self, daemon):
        return [daemon.value("simulator/boards/%s/fpga/%d" % (FAN_BOARD, a)) for a in FAN_REFERENCES]

    def temperatures(self, daemon):
        """(value, hnc) of every valid temperature sensor in the tree."""
        result = []
        tree = daemon.get("boards", depth=4)
        for board in tree["children"]:
            sensors = next((c for c in board["children"] if c["name"] == "sensors"), None)
            for sensor in (sensors or {}).get("children", []):
                leaves = {leaf["name"]: leaf["value"] for leaf in sensor["children"]}
                if leaves.get("type") == "TEMPERATURE" and leaves.get("value") is not None:
                    result.append((leaves["value"], leaves.get("hnc")))
        return result

    def fast_rack(self, directory):
        """The default rack with a short thermal time constant, so it settles within seconds."""
        with open(DEFAULT_RACK) as f:
            text = f.read()
        text, n = re.subn(r'thermal_tau="[^"]*"', 'thermal_tau="2"', text, count=1)
        if n == 0:
            text = text.replace("<rack", '<rack thermal_tau="2"', 1)
        path = os.path.join(directory, "fast-rack.xml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_fans_settle_at_a_row_below_the_lowest_threshold(self):
        tmp = tempfile.TemporaryDirectory(prefix="talvor-tc-")
        self.addCleanup(tmp.cleanup)
        daemon = self.start_daemon(elements=control_element(), rack=self.fast_rack(tmp.name))
        daemon.wait_log("Temperature Control settings:")

        # Settled: one row's count in every fan and a steady hottest temperature over several
        # control passes, the hottest staying under the lowest threshold all along.
        history = []

        def settled():
            temps = self.temperatures(daemon)
            self.assertTrue(temps, "no temperature sensor in the tree")
            lowest_hnc = min(hnc for _, hnc in temps if hnc is not None)
            hottest = max(value for value, _ in temps)
            self.assertLess(hottest, lowest_hnc)
            history.append((self.references(daemon), hottest))
            recent = history[-8:]
            counts = recent[0][0]
            hottest_values = [h for _, h in recent]
            return (len(recent) == 8 and all(c == counts for c, _ in recent)
                    and len(set(counts)) == 1 and counts[0] in ROW_COUNTS
                    and max(hottest_values) - min(hottest_values) < 0.5)

        wait_until(settled, timeout=120, interval=0.5, what="the fans and temperatures to settle")
        log = daemon.log()
        self.assertIn("Fans changed from ", log)
        self.assertNotIn("Problem in Temperature Control process", log)

    def test_stop_leaves_every_fan_at_full_speed(self):
        # With the control disabled, only the shutdown step can move the fans.
        daemon = self.start_daemon(elements=control_element(enabled=False))
        daemon.wait_log("Fans are set to maximum speed: temperature control is disabled.")
        for address in FAN_REFERENCES:
            daemon.set("simulator/boards/%s/fpga/%d" % (FAN_BOARD, address), 774)
        self.assertEqual(self.references(daemon), [774] * 6)

        self.assertEqual(daemon.stop(), 0)
        log = daemon.log()
        self.assertIn("Fans changed from 2500 RPM to 6500 RPM.", log)
        self.assertNotIn("Can't set fan", log)

    def slow_fans_rack(self):
        """The default rack with every fan at count 774 (2500 RPM) at start."""
        tmp = tempfile.TemporaryDirectory(prefix="talvor-tc-")
        self.addCleanup(tmp.cleanup)
        with open(DEFAULT_RACK) as f:
            text = f.read().replace('count="297"', 'count="774"')
        path = os.path.join(tmp.name, "slow-fans-rack.xml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_control_that_cannot_run_sets_full_speed_within_one_period(self):
        period = 10
        gap = [(0, 40, 2500), (50, 60, 4500)]
        cases = [
            (control_element(enabled=False, frequency=period), "temperature control is disabled"),
            (control_element(frequency=period).replace(
                "<fans>", "<sensors><exclude>all</exclude></sensors><fans>"),
             "no temperature sensor is selected"),
            (control_element(frequency=period, table=gap), "the temperature table was refused"),
        ]
        rack = self.slow_fans_rack()
        for element, reason in cases:
            with self.subTest(reason=reason):
                daemon = self.start_daemon(elements=element, rack=rack)
                started = time.monotonic()
                wait_until(lambda: self.references(daemon) == [297] * 6, timeout=period,
                           what="all six fans at count 297")
                self.assertLess(time.monotonic() - started, period)
                daemon.wait_log("Fans are set to maximum speed: %s." % reason)
                report = daemon.log().split("Temperature Control settings:")[1]
                # The refused table's own line; under a table that is fine, the reason.
                self.assertIn(" " * 37 + ("Fans are set to maximum speed\n"
                                          if reason.endswith("refused")
                                          else "Fans run at full speed: %s\n" % reason), report)
                if reason.endswith("refused"):
                    self.assertIn("Temperature ranges leave a gap between rows 0, 40 -> 2500 and "
                                  "50, 60 -> 4500", daemon.log())
                # Nobody drives them now but the clients.
                if reason != "the temperature table was refused":
                    daemon.set("fans", 4500)
                    self.assertEqual(self.references(daemon), [430] * 6)
                daemon.close()

    def test_writes_the_fan_board_refuses_are_failures_everywhere(self):
        daemon = self.start_daemon(elements=control_element())
        daemon.wait_log("Temperature Control settings:")
        # Off full speed first, or a hot reading finds the fans already where it wants them and
        # no write is tried.
        wait_until(lambda: self.references(daemon) != [297] * 6, timeout=30,
                   what="the control's first change of the fans")
        daemon.set("simulator/boards/%s/fpga_write_fail" % FAN_BOARD, 1)
        # A pass that wrote just before the refusal logs its change after the write: counted
        # once a whole pass has run since.
        passes = control_passes(daemon)
        wait_until(lambda: control_passes(daemon) >= passes + 2, timeout=30,
                   what="a whole control pass after the refusal")
        before = self.references(daemon)
        changes = daemon.log().count("Fans changed from")

        for path in ("fans", "fans/left_front"):
            status, body = daemon.put(path, 4500)
            self.assertEqual(status, 502, path)
            self.assertIn("Fan left_front: FPGA write to register 0x40 failed with status 1",
                          body["error"])
        self.assertEqual(self.references(daemon), before)

        # Hot enough for the last row: the passes climb to 6500 RPM and fail to set it.
        failed = control_worker(daemon)["failed_passes"]
        daemon.set("simulator/boards/%s/sensors/ID_3/value" % FAN_BOARD, 65)
        wait_until(lambda: control_worker(daemon)["failed_passes"] >= failed + 2, timeout=30,
                   what="failed control passes")
        self.assertEqual(daemon.stop(), 3)  # the fans step failed: the fans tool must follow
        log = daemon.log()
        self.assertEqual(log.count("Fans changed from"), changes, "a refused write reported")
        for name in FAN_NAMES:
            self.assertIn("Can't set fan %s to maximum speed: Fan %s: FPGA write" % (name, name),
                          log.split("***Platform daemon is stopping.")[-1])
        self.assertIn("No fan could be set to 6500 RPM.", log)


class ClientFanWrites(DaemonTestCase):
    """No client write may set a count that stops the fans or comes from a speed outside the
    fan table's range."""

    ELEMENTS = control_element(enabled=False)

    # (body, status, reference count afterwards). None keeps the count from before.
    CASES = [
        ({"value": 2500}, 204, 774),
        ({"value": 6500}, 204, 297),
        ({"value": 4500.0}, 204, 430),
        ({"value": "3500"}, 204, 552),
        ("6500", 204, 297),  # text/plain
        ({"value": 0}, 400, None),
        ({"value": -0.0}, 400, None),
        ({"value": 10}, 400, None),
        ({"value": 2499}, 400, None),
        ({"value": 6501}, 400, None),
        ({"value": 1e308}, 400, None),
        ({"value": -1e308}, 400, None),
        ({"value": 1935484}, 400, None),
        ({"value": 18446744073709551615}, 400, None),
        ({"value": -9223372036854775808}, 400, None),
        ({"value": "0"}, 400, None),
        ({"value": "-0.0"}, 400, None),
        ({"value": "inf"}, 400, None),
        ({"value": "-inf"}, 400, None),
        ({"value": "Infinity"}, 400, None),
        ({"value": "NaN"}, 400, None),
        ({"value": "nan"}, 400, None),
        ({"value": "1e999"}, 400, None),
        ({"value": "18446744073709551615"}, 400, None),
        ("0", 400, None),  # text/plain
        ("inf", 400, None),
        ('{"value": Infinity}', 400, None),
        ('{"value": NaN}', 400, None),
        ('{"value": 1e999}', 400, None),
    ]

    def registers(self, daemon):
        counts = {}
        for base in FAN_REFERENCES:
            for address in (base, base + 2):
                counts[address] = daemon.value("simulator/boards/%s/fpga/%d" % (FAN_BOARD, address))
        return counts

    def test_speeds_outside_the_fan_range_are_refused_and_never_reach_a_register(self):
        daemon = self.start_daemon()
        daemon.set("simulator/thermal", 0)  # the measured speeds stay put between two reads
        for path in ("fans", "fans/left_front"):
            for body, status, count in self.CASES:
                with self.subTest(path=path, body=body):
                    before = self.registers(daemon)
                    if isinstance(body, dict):
                        got, answer = daemon.put(path, body["value"])
                    else:
                        plain = not body.startswith("{")
                        headers = {"Content-Type": "text/plain" if plain else "application/json"}
                        got, data = daemon.request("PUT", "/api/v1/nodes/" + path, body=body,
                                                   headers=headers)
                        answer = json.loads(data) if data else None
                    self.assertEqual(got, status, answer)
                    after = self.registers(daemon)
                    self.assertNotIn(0, after.values())
                    if status == 400:
                        self.assertTrue(answer["error"], answer)
                        # Speed registers follow their reference on their own; only the
                        # references show a write.
                        self.assertEqual([after[a] for a in FAN_REFERENCES],
                                         [before[a] for a in FAN_REFERENCES],
                                         "a refused write reached a register")
                    else:
                        written = FAN_REFERENCES if path == "fans" else FAN_REFERENCES[:1]
                        self.assertEqual([after[a] for a in written], [count] * len(written))


if __name__ == "__main__":
    unittest.main()
