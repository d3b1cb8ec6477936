"""The sensor monitor of the real daemon: notifications on the events stream, and the log file."""

import json
import os
import threading
import time
import unittest

from harness import DaemonTestCase, wait_until

ELEMENTS = ('<temperature_control enabled="false"/><damage_protection enabled="false"/>'
            '<timesync enabled="false"/>'
            '<monitor><frequency>1</frequency></monitor>')


class MonitorEndToEnd(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def test_threshold_crossings_reach_the_events_stream_and_the_log_file(self):
        daemon = self.start_daemon()
        daemon.set("simulator/thermal", 0)
        board, sensor = "proc1", None
        for candidate in daemon.get("boards/%s/sensors" % board)["children"]:
            leaves = {c["name"]: c["value"] for c in
                      daemon.get("boards/%s/sensors/%s" % (board, candidate), depth=1)["children"]}
            if leaves["type"] == "TEMPERATURE" and None not in (leaves["hnc"], leaves["hnr"]):
                sensor = candidate
                break
        self.assertIsNotNone(sensor)
        node = "boards/%s/sensors/%s" % (board, sensor)
        steer = "simulator/boards/%s/sensors/%s/value" % (board, sensor)

        received = []
        events = daemon.events(node, timeout=20)

        def collect():
            for event in events:
                received.append(event)

        reader = threading.Thread(target=collect, daemon=True)
        reader.start()
        time.sleep(0.5)  # let the stream subscribe before the readings change

        above_hnc = (leaves["hnc"] + leaves["hc"]) / 2
        above_hnr = leaves["hnr"] + 3
        daemon.set(steer, above_hnc)
        wait_until(lambda: any(e["path"] == node + "/hnc" for e in received), timeout=10,
                   what="a notification on hnc")
        daemon.set(steer, above_hnr)
        wait_until(lambda: any(e["path"] == node + "/hnr" for e in received), timeout=10,
                   what="a notification on hnr")
        daemon.set(steer, leaves["nom"])
        wait_until(lambda: any(e["path"] == node + "/value" and e["value"] == leaves["nom"]
                               for e in received), timeout=10, what="the return to the nominal value")

        hnr_event = next(e for e in received if e["path"] == node + "/hnr")
        self.assertEqual((hnr_event["type"], hnr_event["value"]), (1, above_hnr))
        self.assertTrue(all(e["path"].startswith(node + "/") for e in received))

        label = "proc_1"
        number = sensor[len("ID_"):]
        log = daemon.wait_log("Sensor value is above HNR (id = %s[%s]" % (label, number))
        self.assertTrue(log)
        daemon.wait_log("Sensor value is is back to normal. (id = %s[%s]" % (label, number))

        path = os.path.join(daemon.log_dir, "sensors", label + ".log")
        wait_until(lambda: os.path.exists(path), timeout=5, what=path)
        with open(path) as f:
            content = f.read()
        self.assertIn("* ***** Sensor logging started *****", content)
        self.assertIn("* Board id      : " + label, content)
        self.assertIn("[TIME];[1]-", content)
        data_lines = [line for line in content.splitlines() if line.startswith("[20")]
        self.assertGreaterEqual(len(data_lines), 2)

    def test_a_board_that_stops_answering_is_logged_once_and_counted(self):
        # The trace keeps every error message (the log collapses repeats of its own).
        daemon = self.start_daemon(trace_level=1)
        daemon.wait_log("*Monitor process started.")

        def failed_reads():
            status, body = daemon.request("GET", "/healthz")
            workers = {w["name"]: w for w in json.loads(body)["workers"]}
            return workers["monitor"]["failed_reads"]

        self.assertEqual(failed_reads(), 0)
        daemon.set("simulator/boards/proc2/reachable", 0)
        wait_until(lambda: failed_reads() >= 3, timeout=15, what="three failed reads")
        daemon.set("simulator/boards/proc2/reachable", 1)
        daemon.wait_log("Board proc_2 answers again (")
        self.assertEqual(daemon.trace().count("Problem accessing board: proc_2"), 1)


if __name__ == "__main__":
    unittest.main()
