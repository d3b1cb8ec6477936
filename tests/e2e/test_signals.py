"""Signals: SIGHUP reopens the log files and changes nothing else, SIGPIPE never ends the
daemon, SIGQUIT stops it like SIGTERM."""

import json
import os
import signal
import unittest

from harness import DaemonTestCase, wait_until

FAN_REFERENCES = [0x40, 0x48, 0x50, 0x58, 0x60, 0x68]
# Monitor every second, absolute filter only; the control passes once and then waits an hour,
# so the fans change only when something else moves them.
ELEMENTS = ('<monitor><frequency>1</frequency></monitor>'
            '<temperature_control><frequency>3600</frequency>'
            '<fans><set lower="0" upper="40" rpm="2500"/><set lower="35" upper="60" rpm="3500"/>'
            '</fans></temperature_control>')
VOLTAGE = "simulator/boards/proc1/sensors/ID_8/value"  # 12 V, non-critical above 12.6


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class Signals(DaemonTestCase):
    ELEMENTS = ELEMENTS

    def passes(self, daemon, worker):
        status, body = daemon.request("GET", "/healthz")
        self.assertEqual(status, 200)
        return {w["name"]: w["passes"] for w in json.loads(body)["workers"]}.get(worker, 0)

    def fan_counts(self, daemon):
        return [daemon.value("simulator/boards/icb/fpga/%d" % a) for a in FAN_REFERENCES]

    def test_hangup_after_rotation_opens_new_files_and_changes_nothing_else(self):
        daemon = self.start_daemon(trace_level=3)
        wait_until(lambda: self.passes(daemon, "temperature_control") >= 1, what="a control pass")
        daemon.set("simulator/thermal", 0)
        daemon.set(VOLTAGE, 12.8)
        log = os.path.join(daemon.log_dir, "talvor-platformd.log")
        trace = os.path.join(daemon.log_dir, "talvor-platformd.trace")
        sensors = os.path.join(daemon.log_dir, "sensors", "proc_1.log")
        wait_until(lambda: os.path.exists(sensors) and "12.8" in read(sensors), what="a sensor line")
        fans = self.fan_counts(daemon)
        for path in (log, trace, sensors):
            os.rename(path, path + ".1")

        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_log("Received Hangup, log files reopened.")
        daemon.set(VOLTAGE, 12.9)
        wait_until(lambda: os.path.exists(sensors) and "12.9" in read(sensors),
                   what="a sensor line in the new file")

        self.assertIn("Received Hangup, log files reopened.", read(trace))
        self.assertTrue(read(sensors).startswith("-" * 79 + "\n* ***** Sensor logging started"))
        self.assertNotIn("Received Hangup", read(log + ".1"))
        self.assertIn("12.8", read(sensors + ".1"))
        self.assertIsNone(daemon.proc.poll())
        self.assertEqual(self.fan_counts(daemon), fans)
        self.assertNotIn("stopping", daemon.log())
        self.assertEqual(daemon.stop(), 0)
        self.assertIn("***Platform daemon is stopping.", daemon.log())

    def test_closed_stderr_pipe_neither_ends_the_daemon_nor_the_log(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            daemon = self.start_daemon(stderr=writer)
        finally:
            os.close(writer)
        # Each hangup shows as the reopened file.
        path = os.path.join(daemon.log_dir, "talvor-platformd.log")
        for count in range(1, 4):
            os.rename(path, "%s.%d" % (path, count))
            daemon.proc.send_signal(signal.SIGHUP)
            wait_until(lambda: os.path.exists(path), what="a hangup")
        self.assertIsNone(daemon.proc.poll())
        self.assertEqual(daemon.stop(), 0)
        log = "".join(read("%s.%d" % (path, count)) for count in range(1, 4)) + daemon.log()
        self.assertEqual(log.count("Received Hangup, log files reopened."), 3)
        for line in ("***Platform daemon started", "Received Terminated, stopping.",
                     "***Platform daemon is stopping."):
            self.assertIn(line, log)

    def test_quit_runs_the_stop_path_with_its_fans_step(self):
        daemon = self.start_daemon()
        daemon.set("fans", 3500)
        daemon.proc.send_signal(signal.SIGQUIT)
        self.assertEqual(daemon.proc.wait(timeout=20), 0)
        log = daemon.log()
        self.assertIn("Received Quit, stopping.", log)
        self.assertIn("to 6500 RPM.", log[log.index("***Platform daemon is stopping."):])

if __name__ == "__main__":
    unittest.main()
