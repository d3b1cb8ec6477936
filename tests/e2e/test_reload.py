"""SIGHUP reloads the configuration: the workers take their new settings at their next pass
without a restart, the registry its new trusted networks; a broken file is refused and the
settings in force stay, with /healthz degraded until a good reload."""

import json
import os
import re
import signal
import threading
import time
import unittest

from harness import Daemon, wait_until

TABLE_BEFORE = '<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="70" rpm="3500"/>'
TABLE_AFTER = '<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="70" rpm="4000"/>'


def config(trusted, monitor_period, table, protected, registry_extra="", timesync="false"):
    return ('<talvor-platformd>\n'
            '<bmc backend="simulator" rack="%s"/>\n'
            '<registry listen="127.0.0.1" trusted="%s"%s/>\n'
            '<monitor><frequency>%d</frequency></monitor>\n'
            '<damage_protection><frequency>10</frequency>'
            '<sensors><exclude board="proc:1">%s</exclude></sensors></damage_protection>\n'
            '<temperature_control><frequency>10</frequency><fans>%s</fans></temperature_control>\n'
            '<timesync enabled="%s"/>\n'
            '</talvor-platformd>\n' % ("%s", trusted, registry_extra, monitor_period, protected,
                                         table, timesync))


def metric(daemon, name):
    _, body = daemon.request("GET", "/metrics")
    for line in body.decode().splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def health(daemon):
    _, body = daemon.request("GET", "/healthz")
    return json.loads(body)


class Reload(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        with open(self.daemon.config) as f:
            self.rack = re.search(r'rack="([^"]*)"', f.read()).group(1)

    def write(self, text):
        with open(self.daemon.config, "w") as f:
            f.write(text.replace('rack="%s"', 'rack="%s"' % self.rack))

    def hangup(self):
        self.daemon.proc.send_signal(signal.SIGHUP)

    def test_new_settings_at_the_next_pass_and_a_broken_file_refused(self):
        daemon = self.daemon
        self.write(config("127.0.0.1/32", 10, TABLE_BEFORE, "2"))
        daemon.start()
        daemon.set("simulator/thermal", 0)  # the temperatures hold: the table alone moves the fans
        daemon.wait_log("Fans changed from 6516 RPM to 3500 RPM.")
        status, _ = daemon.put("simulator/boards/proc1/sensors/ID_2/value", 41, source="127.0.0.3")
        self.assertIn(status, (401, 403))

        # The fans are watched from here on: never at full speed.
        speeds = []
        watching = threading.Event()
        watching.set()

        def watch():
            while watching.is_set():
                speeds.append(daemon.value("fans/left_front"))
                time.sleep(0.2)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            self.write(config("127.0.0.1/32,127.0.0.3/32", 1, TABLE_AFTER, "2,3"))
            self.hangup()
            daemon.wait_log("Configuration reloaded from %s: generation 2" % daemon.config)
            # The registry at once; the workers at their next pass.
            daemon.wait_log("Configuration reload: trusted networks 127.0.0.1/32 -> "
                            "127.0.0.1/32,127.0.0.3/32")
            status, _ = daemon.put("simulator/boards/proc1/sensors/ID_2/value", 41,
                                   source="127.0.0.3")
            self.assertEqual(status, 204)
            # The workers are woken by the reload: their next pass comes at once, not at the end
            # of their old 10 s period.
            daemon.wait_log("Monitor settings frequency: 10 seconds -> 1 seconds", timeout=4)
            # One sensor less of a board: the selection is long, so told by its size.
            daemon.wait_log("Damage Protection settings sensors: 51 sensors on 9 boards -> 50 "
                            "sensors on 9 boards", timeout=4)
            daemon.wait_log("Temperature Control settings fan table: 0, 40 -> 2500; 35, 70 -> "
                            "3500 -> 0, 40 -> 2500; 35, 70 -> 4000", timeout=4)
            daemon.wait_log("RPM to 4000 RPM.", timeout=4)
            wait_until(lambda: metric(daemon, 'talvor_worker_period_seconds{worker="monitor"}')
                       == 1, what="the monitor's new period")
        finally:
            watching.clear()
            watcher.join()
        self.assertTrue(speeds)
        self.assertLess(max(speeds), 6000, speeds)
        log = daemon.log()
        for line in ("Monitor settings frequency", "Damage Protection settings sensors",
                     "Temperature Control settings fan table", "trusted networks"):
            self.assertEqual(log.count(line), 1, line)
        self.assertNotIn("Temperature Control settings frequency", log)  # unchanged: no line
        # No worker was restarted.
        self.assertEqual(log.count("*Monitor process started."), 1)
        self.assertEqual(log.count("*Temperature Control process started."), 1)

        # A broken file: refused with its place, the settings in force stay.
        self.write(config("127.0.0.1/32", 10, TABLE_BEFORE, "2", ' trustd="10.0.0.0/8"'))
        self.hangup()
        refusal = ('configuration reload refused: %s:3: unknown attribute "trustd" of '
                   '<registry> (did you mean `trusted`?)' % daemon.config)
        daemon.wait_log(refusal)
        report = health(daemon)
        self.assertEqual(report["status"], "degraded")
        self.assertIn(refusal, report["reasons"])
        self.assertEqual(report["configuration"]["generation"], 2)
        self.assertFalse(report["configuration"]["last_reload_successful"])
        self.assertEqual(metric(daemon, "talvor_config_last_reload_successful"), 0)
        status, _ = daemon.put("simulator/boards/proc1/sensors/ID_2/value", 42, source="127.0.0.3")
        self.assertEqual(status, 204)  # the trust in force stays
        time.sleep(2.5)
        self.assertEqual(metric(daemon, 'talvor_worker_period_seconds{worker="monitor"}'), 1)

        # A good reload clears the reason; the worker disabled at start is named as needing one.
        self.write(config("127.0.0.1/32,127.0.0.3/32", 1, TABLE_AFTER, "2,3", timesync="true"))
        self.hangup()
        daemon.wait_log("generation 3")
        daemon.wait_log("Configuration reload: time_sync is stopped; it starts again at the next "
                        "restart")
        wait_until(lambda: refusal not in health(daemon)["reasons"], what="the reason to go")
        report = health(daemon)
        self.assertTrue(report["configuration"]["last_reload_successful"])
        self.assertTrue(report["configuration"]["checksum"].startswith("crc32:"))
        self.assertEqual(metric(daemon, "talvor_config_last_reload_successful"), 1)
        self.assertEqual(metric(daemon, "talvor_config_generation"), 3)


if __name__ == "__main__":
    unittest.main()
