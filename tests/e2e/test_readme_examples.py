"""The README's curl examples, run as written against the real daemon on the shipped rack."""

import os
import shlex
import subprocess
import unittest

from harness import SOURCE_DIR, DaemonTestCase, wait_until

QUIET = ('<temperature_control enabled="false"/><monitor enabled="false"/>'
         '<damage_protection><frequency>1</frequency></damage_protection>'
         '<timesync enabled="false"/>')


def readme_curl_commands():
    """Every line of a README code block that starts with curl, in order; the HTTPS ones are
    test_readme_https's."""
    commands, in_block = [], False
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        for line in f:
            if line.startswith("```"):
                in_block = not in_block
            elif in_block and line.startswith("curl ") and "https://" not in line:
                commands.append(line.strip())
    return commands


class ReadmeExamples(DaemonTestCase):
    ELEMENTS = QUIET

    def run_example(self, daemon, line):
        # Only the daemon's address differs from what the README shows; the status is added so
        # a refused write cannot pass for a success.
        argv = [word.replace("localhost:5678", "127.0.0.1:%d" % daemon.port)
                for word in shlex.split(line)]
        argv += ["-w", "\n%{http_code}"]
        if "-sN" in argv:
            argv += ["--max-time", "3"]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        body, _, status = done.stdout.rpartition("\n")
        return done.returncode, body, status

    def test_the_examples_work_as_written(self):
        commands = readme_curl_commands()
        self.assertGreaterEqual(len(commands), 6, commands)
        daemon = self.start_daemon()
        for line in commands:
            with self.subTest(line=line):
                code, body, status = self.run_example(daemon, line)
                if "-sN" in line.split():
                    # The events stream runs until curl's time limit; the monitor is off, so a
                    # keep-alive comment or nothing has come, but the stream was answered.
                    self.assertEqual(status, "200", body)
                elif "-X PUT" in line:
                    self.assertEqual((code, status), (0, "204"), body)
                else:
                    self.assertEqual((code, status), (0, "200"), body)

        # What the examples asked for happened.
        self.assertEqual(daemon.value("simulator/thermal"), 0)
        self.assertEqual(daemon.value("simulator/boards/proc1/sensors/ID_1/value"), 99)
        wait_until(lambda: daemon.value("simulator/boards/proc1/power_downs") >= 1, timeout=30,
                   what="the damage protection to power proc1 down")


if __name__ == "__main__":
    unittest.main()
