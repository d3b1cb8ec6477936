"""Damage protection's records and guard rails on the real daemon: a power-down confirmed over
several passes, a dry run, and a BMC that refuses the command."""

import json
import threading
import time
import unittest

from harness import DaemonTestCase, wait_until

OTHERS_OFF = '<temperature_control enabled="false"/><monitor enabled="false"/>'


def protection(attributes="", seconds=1):
    return (OTHERS_OFF + '<damage_protection %s><frequency>%d</frequency></damage_protection>'
            % (attributes, seconds))


class GuardRails(DaemonTestCase):
    def start(self, elements):
        self.daemon = self.start_daemon(elements=elements)
        self.daemon.set("simulator/thermal", 0)
        self.hnr = self.daemon.value("boards/proc1/sensors/ID_1/hnr")
        self.received = []
        events = self.daemon.events("boards/proc1", timeout=60)
        threading.Thread(target=lambda: self.received.extend(events), daemon=True).start()
        time.sleep(0.5)  # subscribed before anything happens

    def drive(self, value):
        self.daemon.set("simulator/boards/proc1/sensors/ID_1/value", value)

    def passes(self):
        workers = json.loads(self.daemon.request("GET", "/healthz")[1])["workers"]
        return next(w["passes"] for w in workers if w["name"] == "damage_protection")

    def wait_passes(self, count):
        target = self.passes() + count
        wait_until(lambda: self.passes() >= target, timeout=30, what="%d passes" % count)

    def reasons(self):
        return json.loads(self.daemon.request("GET", "/healthz")[1])["reasons"]

    def metric(self, outcome):
        series = ('talvor_protection_decisions_total{board="proc1",outcome="%s"} ' % outcome)
        for line in self.daemon.request("GET", "/metrics")[1].decode().splitlines():
            if line.startswith(series):
                return float(line.split()[-1])
        return None

    def records(self):
        return [e["value"] for e in self.received if e.get("event") == "protection"]

    def power_downs(self):
        return self.daemon.value("simulator/boards/proc1/power_downs")

    def test_confirm_acts_only_after_that_many_passes_in_a_row(self):
        self.start(protection('confirm="3"', seconds=2))
        self.assertEqual(self.metric("done"), 0)
        self.drive(self.hnr + 5)
        self.daemon.wait_log("Pass 2 of 3 before the board is acted on.")
        self.drive(self.hnr - 20)  # back before the third pass
        self.wait_passes(2)
        self.assertEqual(self.power_downs(), 0)

        self.drive(self.hnr + 5)
        wait_until(lambda: self.power_downs() == 1, timeout=30, what="the confirmed power-down")
        record = ("Damage protection: power-down of proc_1 accepted (status 0), the board reads "
                  "off; sensor 1 of proc_1 read %g above HNR %g on 3 passes in a row."
                  % (self.hnr + 5, self.hnr))
        self.daemon.wait_log(record)
        wait_until(lambda: record in self.records(), what="the protection event")
        wait_until(lambda: self.metric("done") == 1, what="the decision counted")
        self.assertIn("board proc_1 is powered off by damage protection (sensor 1 of proc_1 read "
                      "%g above HNR %g)" % (self.hnr + 5, self.hnr), self.reasons())

    def test_a_dry_run_records_the_decision_once_and_sends_nothing(self):
        self.start(protection('dry-run="true"'))
        self.drive(self.hnr + 5)
        record = "Damage protection (dry run): power-down of proc_1 not sent"
        self.daemon.wait_log(record)
        self.wait_passes(2)
        self.assertEqual(self.daemon.log().count(record), 1)
        self.assertEqual(self.power_downs(), 0)
        self.assertEqual(self.metric("dry_run"), 1)
        self.assertIn("[dry run] Sensor source board will be powered off now.", self.daemon.log())
        self.assertEqual(self.daemon.value("boards/proc1/board_info/power_status"), "ON")

    def test_a_refused_power_down_is_an_error_and_is_tried_again(self):
        self.start(protection())
        self.daemon.set("simulator/boards/proc1/power_fail", 1)
        self.drive(self.hnr + 5)
        refused = "Damage protection: power-down of proc_1 refused by the BMC (status 1)"
        wait_until(lambda: self.daemon.log().count(refused) >= 2, timeout=30,
                   what="the refused power-down tried again")
        self.assertIn("ERROR", next(line for line in self.daemon.log().splitlines()
                                    if refused in line))
        self.assertGreaterEqual(self.metric("refused"), 2)
        self.assertTrue(any(refused in r for r in self.records()))
        self.assertIn("board proc_1: power-down by damage protection did not take (refused), "
                      "trying again at every pass", self.reasons())

        self.daemon.set("simulator/boards/proc1/power_fail", 0)
        wait_until(lambda: self.power_downs() == 1, timeout=30, what="the retry taking")
        self.wait_passes(2)
        self.assertEqual(self.power_downs(), 1)


if __name__ == "__main__":
    unittest.main()
