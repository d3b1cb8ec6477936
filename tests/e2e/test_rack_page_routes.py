"""The routes behind the rack page on the real daemon: the history the monitor fills, the fans."""

import json
import time
import unittest

from harness import DaemonTestCase, wait_until

SENSOR = "boards/proc1/sensors/ID_1"


class RackPageRoutes(DaemonTestCase):
    ELEMENTS = ('<damage_protection enabled="false"/><timesync enabled="false"/>'
                '<temperature_control enabled="false"/>'
                '<monitor><frequency>1</frequency><history samples="3"/></monitor>')

    def history(self, daemon, path):
        status, body = daemon.request("GET", "/api/v1/history?path=" + path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_history_holds_the_configured_number_of_the_monitors_latest_readings(self):
        daemon = self.start_daemon()
        daemon.set("simulator/thermal", 0)
        daemon.set("simulator/" + SENSOR + "/value", 61.5)

        # More passes with the new reading than the ring holds.
        def filled():
            samples = self.history(daemon, SENSOR)
            return samples if len(samples) >= 3 and samples[-3][1] == 61.5 else None

        newest = wait_until(filled, timeout=30, what="three passes of the new reading")[-1][0]
        samples = wait_until(lambda: (lambda h: h if h[-1][0] > newest else None)(
            self.history(daemon, SENSOR)), timeout=30, what="one pass more")
        self.assertEqual(len(samples), 3, samples)
        times = [t for t, _ in samples]
        self.assertEqual(times, sorted(times))
        self.assertLessEqual(abs(times[-1] - time.time()), 5)
        self.assertEqual([v for _, v in samples], [61.5] * 3)
        status, _ = daemon.request("GET", "/api/v1/history?path=boards/nosuch/sensors/ID_1")
        self.assertEqual(status, 404)

    def test_fans_route_gives_each_fans_speed_and_the_reference_just_set(self):
        daemon = self.start_daemon()
        daemon.set("fans", 2500)
        status, body = daemon.request("GET", "/api/v1/fans")
        self.assertEqual(status, 200, body)
        fans = json.loads(body)
        self.assertEqual([f["name"] for f in fans["fans"]],
                         daemon.get("fans")["children"])
        self.assertEqual({f["reference"] for f in fans["fans"]}, {2500.0})  # 1935483 // 774
        self.assertTrue(all(isinstance(f["speed"], float) for f in fans["fans"]))


if __name__ == "__main__":
    unittest.main()
