"""What the daemon does, told on the events stream below the board's path and shown by /metrics
and /healthz: a board powered off, a board clock set, a board going down and coming back."""

import json
import threading
import time

from harness import DaemonTestCase, wait_until


class ActionEvents(DaemonTestCase):
    ELEMENTS = ('<monitor><frequency>1</frequency></monitor>'
                '<damage_protection><frequency>1</frequency></damage_protection>'
                '<timesync><frequency>1</frequency><delta>2</delta></timesync>')

    def setUp(self):
        self.daemon = self.start_daemon()
        self.daemon.set("simulator/thermal", 0)

    def watch(self, prefix):
        """Events below PREFIX, gathered in the background into the returned list."""
        received = []
        events = self.daemon.events(prefix, timeout=25)
        threading.Thread(target=lambda: received.extend(events), daemon=True).start()
        time.sleep(0.5)  # subscribed before anything happens
        return received

    def named(self, received, name):
        return [e for e in received if e.get("event") == name]

    def metric(self, line):
        return line + "\n" in self.scrape()

    def scrape(self):
        status, body = self.daemon.request("GET", "/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def sample(self, series):
        for line in self.scrape().splitlines():
            if line.startswith(series + " "):
                return float(line.split()[-1])
        return None

    def test_a_board_powered_off_is_told_to_the_boards_subscriber(self):
        self.assertTrue(self.metric("talvor_event_subscribers 0"))
        received = self.watch("boards/proc2")
        self.assertTrue(self.metric("talvor_event_subscribers 1"))
        hnr = self.daemon.value("boards/proc2/sensors/ID_1/hnr")
        self.daemon.set("simulator/boards/proc2/sensors/ID_1/value", hnr + 5)
        wait_until(lambda: self.named(received, "power_down"), timeout=10, what="power_down")
        event = self.named(received, "power_down")[0]
        self.assertEqual(event["path"], "boards/proc2/sensors/ID_1")
        self.assertEqual(event["value"], hnr + 5)
        self.assertEqual(event["type"], 2)
        self.assertGreaterEqual(self.daemon.value("simulator/boards/proc2/power_downs"), 1)
        wait_until(lambda: self.metric('talvor_board_power_downs_total{board="proc2"} 1'),
                   what="the power-down counted")
        # Readings keep their own events, without an event name.
        self.assertTrue(all("event" not in e for e in received if e["type"] in (0, 1)))

    def test_a_board_clock_set_carries_the_difference(self):
        received = self.watch("boards/proc3")
        counter = 'talvor_board_clock_corrections_total{board="proc3"}'
        wait_until(lambda: self.passes("time_sync") >= 1, what="a first clock pass")
        before = self.sample(counter)
        self.daemon.set("simulator/boards/proc3/clock_offset", 30.0)
        wait_until(lambda: self.named(received, "clock_set"), timeout=10, what="clock_set")
        event = self.named(received, "clock_set")[0]
        self.assertEqual(event["path"], "boards/proc3")
        self.assertAlmostEqual(event["value"], -30, delta=2)
        self.assertEqual(self.sample(counter), before + 1)

    def test_a_board_down_and_back_is_told_and_makes_the_daemon_degraded(self):
        received = self.watch("boards/proc4")
        self.daemon.set("simulator/boards/proc4/reachable", 0)
        wait_until(lambda: self.named(received, "board_down"), timeout=10, what="board_down")
        self.assertEqual(self.named(received, "board_down")[0]["path"], "boards/proc4")
        health = wait_until(lambda: self.health_reasons("board proc4 is down"), what="degraded")
        self.assertEqual(health["status"], "degraded")
        self.assertTrue(self.metric('talvor_board_up{board="proc4"} 0'))

        self.daemon.set("simulator/boards/proc4/reachable", 1)
        wait_until(lambda: self.named(received, "board_up"), timeout=10, what="board_up")
        wait_until(lambda: not self.health_reasons("board proc4"), what="the reason gone")
        self.assertEqual(len(self.named(received, "board_down")), 1)  # once, not once per pass

    def test_no_board_answering_is_failing_with_503(self):
        boards = self.daemon.get("boards")["children"]
        for board in boards:
            self.addCleanup(self.daemon.set, "simulator/boards/%s/reachable" % board, 1)
            self.daemon.set("simulator/boards/%s/reachable" % board, 0)

        def failing():
            status, body = self.daemon.request("GET", "/healthz")
            return (status, json.loads(body)) if status == 503 else None
        status, health = wait_until(failing, timeout=10, what="503 from /healthz")
        self.assertEqual(health["status"], "failing")
        self.assertEqual(health["reasons"][0], "no board of the rack answers")

    def passes(self, worker):
        status, body = self.daemon.request("GET", "/healthz")
        return next(w["passes"] for w in json.loads(body)["workers"] if w["name"] == worker)

    def health_reasons(self, text):
        """The health report when one of its reasons starts with TEXT, else None."""
        status, body = self.daemon.request("GET", "/healthz")
        self.assertEqual(status, 200)
        health = json.loads(body)
        return health if any(r.startswith(text) for r in health["reasons"]) else None


class FansEvents(DaemonTestCase):
    ELEMENTS = ('<temperature_control><frequency>1</frequency><fans>'
                '<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="50" rpm="3500"/>'
                '<set lower="45" upper="60" rpm="4500"/><set lower="55" upper="70" rpm="6500"/>'
                '</fans></temperature_control>')

    def health(self):
        status, body = self.daemon.request("GET", "/healthz")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_fans_going_to_full_speed_and_back_are_told_with_the_reason(self):
        self.daemon = self.start_daemon()
        wait_until(lambda: self.health()["status"] == "ok", what="the table driving the fans")
        received = []
        events = self.daemon.events("fans", timeout=25)
        threading.Thread(target=lambda: received.extend(events), daemon=True).start()
        time.sleep(0.5)

        # Reads fail (so the fans must be driven again) and the writes are refused.
        self.daemon.set("simulator/boards/icb/fpga_fail", 1)
        self.daemon.set("simulator/boards/icb/fpga_write_fail", 1)
        wait_until(lambda: [e for e in received if e.get("event") == "fans_full_speed"],
                   timeout=10, what="fans_full_speed")
        full = [e for e in received if e.get("event") == "fans_full_speed"][0]
        self.assertEqual(full["path"], "fans")
        self.assertTrue(full["value"])  # the reason
        # The fans did not take the full speed: /healthz says so rather than claim it.
        reasons = self.health()["reasons"]
        self.assertNotIn("fans at full speed: " + full["value"], reasons)
        self.assertTrue([r for r in reasons if r.startswith("fans cannot be written: ")], reasons)
        status, body = self.daemon.request("GET", "/metrics")
        self.assertIn('talvor_fans_full_speed{reason="%s"} 1\n' % full["value"], body.decode())

        self.daemon.set("simulator/boards/icb/fpga_write_fail", 0)
        self.daemon.set("simulator/boards/icb/fpga_fail", 0)
        wait_until(lambda: [e for e in received if e.get("event") == "fans_controlled"],
                   timeout=10, what="fans_controlled")
        wait_until(lambda: self.health()["status"] == "ok", what="ok again")
        status, body = self.daemon.request("GET", "/metrics")
        self.assertRegex(body.decode(), r'talvor_fan_speed_rpm\{fan="left_front"\} \d+')
