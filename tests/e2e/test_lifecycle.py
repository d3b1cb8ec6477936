"""The daemon's process life: start banner, SIGTERM, exit statuses and refused starts."""

import json
import os
import socket
import subprocess
import unittest

from harness import DAEMON, Daemon, DaemonTestCase, wait_until


def run(*args, timeout=20):
    return subprocess.run([DAEMON, *args], capture_output=True, text=True, timeout=timeout)


class Lifecycle(DaemonTestCase):
    def test_runs_until_sigterm_and_exits_zero(self):
        daemon = self.start_daemon()
        daemon.wait_log("***Platform daemon started")
        self.assertIn("*" * 50, daemon.log())
        self.assertEqual(daemon.stop(), 0)
        self.assertIn("***Platform daemon is stopping.", daemon.log())

    def test_healthz_shows_each_worker(self):
        daemon = self.start_daemon(elements='<damage_protection enabled="false"/>')

        def workers():
            status, body = daemon.request("GET", "/healthz")
            self.assertEqual(status, 200)
            return {w["name"]: w for w in json.loads(body)["workers"]}

        wait_until(lambda: workers().get("monitor", {}).get("passes", 0) >= 1, what="a pass")
        expected = {"monitor": "running", "damage_protection": "stopped",
                    "temperature_control": "running", "time_sync": "running"}
        # The disabled worker's thread ends on its own, a moment after it read its settings.
        states = lambda: {name: w["state"] for name, w in workers().items()}
        wait_until(lambda: states() == expected, what="each worker's state")
        self.assertEqual(states(), expected)

    def test_sigint_stops_too(self):
        daemon = self.start_daemon()
        daemon.proc.send_signal(2)
        self.assertEqual(daemon.proc.wait(timeout=20), 0)
        self.assertIn("***Platform daemon is stopping.", daemon.log())


class CommandLine(unittest.TestCase):
    def test_version_prints_the_record(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertIn("2.8.167.20437", result.stdout)

    def test_help_lists_the_options(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--config", "--log-dir", "--port", "--listen", "--trace-level", "--version"):
            self.assertIn(option, result.stdout)

    def test_refused_starts_exit_one_with_one_clear_line(self):
        daemon = Daemon()
        self.addCleanup(daemon.close)
        bad_xml = os.path.join(daemon.dir.name, "bad.xml")
        with open(bad_xml, "w") as f:
            f.write("<talvor-platformd>\n<monitor>\n</talvor-platformd>\n")
        unwritable = os.path.join(daemon.dir.name, "file-not-dir")
        open(unwritable, "w").close()
        cases = [
            ("unknown option", ["--no-such-option"], "no-such-option"),
            ("missing configuration", ["-c", "/nonexistent/x.xml", "-l", daemon.log_dir],
             "/nonexistent/x.xml"),
            ("ill-formed configuration", ["-c", bad_xml, "-l", daemon.log_dir], "bad.xml:"),
            ("unwritable log directory", ["-c", daemon.config, "-l", unwritable + "/log"],
             "file-not-dir"),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                result = run(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_port_in_use_exits_one(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            daemon = Daemon()
            self.addCleanup(daemon.close)
            daemon.port = busy.getsockname()[1]
            daemon.start(wait=False)
            self.assertEqual(daemon.proc.wait(timeout=20), 1)
            self.assertIn(str(busy.getsockname()[1]), daemon.stderr())
            self.assertNotIn("***Platform daemon started", daemon.log())


if __name__ == "__main__":
    unittest.main()
