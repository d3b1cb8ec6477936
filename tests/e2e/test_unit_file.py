"""The systemd unit: systemd's own check of it, and when its stop-post step runs the fans tool."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN_DIR, SOURCE_DIR

UNIT = os.path.join(SOURCE_DIR, "etc", "systemd", "talvor-platformd.service")


def unit_text(sbindir, confdir):
    with open(UNIT) as f:
        return f.read().replace("@SBINDIR@", sbindir).replace("@CONFDIR@", confdir)


class UnitFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="talvor-unit-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_accepts_the_unit(self):
        path = os.path.join(self.dir, "talvor-platformd.service")
        with open(path, "w") as f:
            f.write(unit_text(BIN_DIR, os.path.join(SOURCE_DIR, "etc")))
        # The man page is installed with the package, not in the build tree.
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", path],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.strip(), "")

    def test_stop_post_runs_the_fans_tool_unless_the_daemon_ended_cleanly(self):
        marker = os.path.join(self.dir, "ran")
        tool = os.path.join(self.dir, "talvor-fans-max")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\necho "$@" > %s\n' % marker)
        os.chmod(tool, 0o755)
        line = re.search(r"^ExecStopPost=(.*)$", unit_text(self.dir, "/etc/talvor"), re.M).group(1)
        command = line.replace("$$", "$")  # systemd's escape for a literal dollar
        self.assertTrue(command.startswith("/bin/sh -c '") and command.endswith("'"), command)
        script = command[len("/bin/sh -c '"):-1]
        cases = [  # SERVICE_RESULT, EXIT_CODE, EXIT_STATUS, fans tool expected
            ("success", "exited", "0", False),
            ("exit-code", "exited", "1", True),
            ("exit-code", "exited", "3", True),  # the stop's fans step left a fan unset
            ("signal", "killed", "KILL", True),
            ("core-dump", "dumped", "SEGV", True),
            ("watchdog", "killed", "ABRT", True),
            ("success", "killed", "TERM", True),  # ended by a signal before it handled any
            ("timeout", "killed", "KILL", True),
        ]
        for result, code, status, expected in cases:
            with self.subTest(result=result, code=code, status=status):
                if os.path.exists(marker):
                    os.remove(marker)
                env = dict(os.environ, SERVICE_RESULT=result, EXIT_CODE=code, EXIT_STATUS=status)
                done = subprocess.run(["/bin/sh", "-c", script], env=env, timeout=10)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(os.path.exists(marker), expected)
                if expected:
                    with open(marker) as f:
                        self.assertEqual(f.read().split(), ["-c", "/etc/talvor/talvor-platformd.xml"])


if __name__ == "__main__":
    unittest.main()
