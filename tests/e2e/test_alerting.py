"""The shipped alert rules and Alertmanager example, end to end: Prometheus scrapes real daemons
on simulated racks and sends its alerts to Alertmanager, which notifies a webhook of the test's
own. A board powered off by the damage protection pages within seconds, a rail below LC is
told, a sensor's HNC is inhibited under its HC, a board down is one alert; a healthy rack on the
shipped configuration, and one with workers disabled, raise none.
"""

import os
import re
import unittest

from harness import SOURCE_DIR, Daemon, wait_until
from monitoring import Alertmanager, Prometheus, Webhook

SHIPPED_CONFIG = os.path.join(SOURCE_DIR, "etc", "talvor-platformd.xml")
# Prometheus evaluates every second; Alertmanager's page route sends at once, the others after
# its 10 s group wait. What a rule's "for:" adds comes on top.
ARRIVAL = 30


def shipped_workers(disabled=()):
    """The workers' elements of the shipped configuration, those named in DISABLED switched off."""
    with open(SHIPPED_CONFIG) as f:
        text = f.read()
    elements = "".join(re.findall(r"<(?:monitor|damage_protection|temperature_control|timesync)\b.*?"
                                  r"</(?:monitor|damage_protection|temperature_control|timesync)>",
                                  text, re.S))
    for name in disabled:
        elements = elements.replace('<%s enabled="true">' % name, '<%s enabled="false">' % name)
    return elements


class AlertsReachTheReceiver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.closers = []
        try:
            cls.faulty = cls.daemon('<monitor><frequency>1</frequency></monitor>'
                                    '<damage_protection><frequency>1</frequency></damage_protection>')
            cls.faulty.set("simulator/thermal", 0)  # readings hold where the test sets them
            cls.healthy = cls.daemon(shipped_workers())
            cls.idle = cls.daemon(shipped_workers(disabled=("timesync", "monitor")))
            cls.webhook = Webhook()
            cls.closers.append(cls.webhook.close)
            cls.alertmanager = Alertmanager(cls.webhook)
            cls.closers.append(cls.alertmanager.close)
            cls.prometheus = Prometheus([d.address for d in (cls.faulty, cls.healthy, cls.idle)],
                                        alertmanager=cls.alertmanager.port)
            cls.closers.append(cls.prometheus.close)
            wait_until(lambda: len([r for r in cls.prometheus.query('up{job="talvor"} == 1')]) == 3,
                       timeout=30, what="three targets up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for close in reversed(cls.closers):
            close()

    @classmethod
    def daemon(cls, elements):
        daemon = Daemon(elements=elements)
        cls.closers.append(daemon.close)
        daemon.start()
        daemon.address = "127.0.0.1:%d" % daemon.port
        return daemon

    def received(self, alertname, **labels):
        return self.webhook.alerts(alertname=alertname, instance=self.faulty.address, **labels)

    def test_1_faults_are_told_once_each_at_their_gravest(self):
        # A temperature above HNR: the damage protection powers the board off within its pass.
        self.faulty.set("simulator/boards/proc1/sensors/ID_1/value", 95)
        # A 12 V rail below LC (11.04), above LNR (10.8).
        self.faulty.set("simulator/boards/icb/sensors/ID_5/value", 10.9)
        # A temperature between HC (80) and HNR (90): HNC and HC both fire, HNC is inhibited.
        self.faulty.set("simulator/boards/proc2/sensors/ID_2/value", 85)
        # A board that stops answering.
        self.faulty.set("simulator/boards/proc4/reachable", 0)

        paged = wait_until(lambda: self.received("TalvorBoardPoweredDown", board="proc1"),
                           timeout=ARRIVAL, what="the power-down page")
        self.assertEqual({receiver for receiver, _ in paged}, {"pager"})
        self.assertEqual(paged[0][1]["labels"]["severity"], "page")
        low = wait_until(lambda: self.received("TalvorSensorBelowLowCritical", board="icb", sensor="5"),
                         timeout=ARRIVAL, what="the LC alert of the 12 V rail")
        self.assertEqual(low[0][1]["annotations"]["description"], "Reads 10.9.")
        wait_until(lambda: self.received("TalvorSensorAboveHighCritical", board="proc2", sensor="2"),
                   timeout=ARRIVAL, what="the HC alert")

        # The board down has "for: 1m".
        down = wait_until(lambda: self.received("TalvorBoardDown", board="proc4"),
                          timeout=60 + ARRIVAL, what="the board-down alert")
        self.assertEqual(len(down), 1)
        self.assertEqual([a for _, a in self.webhook.alerts(instance=self.faulty.address, board="proc4")],
                         [down[0][1]], "one alert for the board down, none for its sensors")

        # Fired in Prometheus, held back by Alertmanager: the HNC under the HC, the LNC under the
        # LC, the powered-off board under its power-down.
        held = {}
        for alert in self.alertmanager.alerts():
            labels = alert["labels"]
            if labels.get("instance") == self.faulty.address and alert["status"]["inhibitedBy"]:
                held[(labels["alertname"], labels.get("board"))] = alert
        self.assertIn(("TalvorSensorAboveHighNonCritical", "proc2"), held)
        self.assertIn(("TalvorSensorBelowLowNonCritical", "icb"), held)
        self.assertIn(("TalvorBoardPoweredOff", "proc1"), held)
        for alertname, board in held:
            self.assertEqual(self.received(alertname, board=board), [], alertname + " was sent")
        self.assertEqual(self.received("TalvorSensorAboveHighNonCritical"), [])

    def test_2_healthy_racks_raise_nothing(self):
        # Long enough for a false overdue worker (two periods and 30 s) to show, and for the
        # one-minute rules to fire.
        wait_until(lambda: float(self.prometheus.query("time() - process_start_time_seconds{instance=%r}"
                                                       % self.idle.address)[0]["value"][1]) > 75,
                   timeout=90, interval=1, what="75 s of the idle rack")
        for daemon in (self.healthy, self.idle):
            alerts = self.prometheus.query('ALERTS{instance="%s"}' % daemon.address)
            self.assertEqual([a["metric"] for a in alerts], [])
        expected = {r["metric"]["worker"]: r["value"][1] for r in
                    self.prometheus.query('talvor_worker_expected{instance="%s"}' % self.idle.address)}
        self.assertEqual(expected, {"monitor": "0", "time_sync": "0", "damage_protection": "1",
                                    "temperature_control": "1"})


if __name__ == "__main__":
    unittest.main()
