"""The README's HTTPS and Redfish examples, run as written: its openssl command makes the
certificate, then its curl and redfishtool lines talk to the daemon with it."""

import os
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR, DaemonTestCase

TOKEN = "s3cret-token"


def readme_https_lines():
    """The lines of the README's code blocks that make the certificate or use HTTPS, in order."""
    lines, in_block = [], False
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        for line in f:
            if line.startswith("```"):
                in_block = not in_block
            elif in_block and (line.startswith(("openssl req ", "chmod 600 key.pem",
                                                "redfishtool "))
                               or (line.startswith("curl ") and "https://" in line)):
                lines.append(line.strip())
    return lines


class ReadmeHttpsExamples(DaemonTestCase):
    def test_the_examples_work_as_written(self):
        lines = readme_https_lines()
        setup = [line for line in lines if line.startswith(("openssl", "chmod"))]
        uses = [line for line in lines if line not in setup]
        self.assertEqual(len(setup), 2, lines)
        self.assertGreaterEqual(len(uses), 7, lines)
        with tempfile.TemporaryDirectory(prefix="talvor-readme-tls-") as work:
            for line in setup:
                subprocess.run(["bash", "-c", line], cwd=work, check=True, timeout=60,
                               capture_output=True)
            with open(os.path.join(work, "token"), "w") as f:
                f.write(TOKEN + "\n")
            os.chmod(os.path.join(work, "token"), 0o600)
            # Loopback is not trusted here, so the examples' credentials are what let them in.
            registry = ('<registry listen="127.0.0.1" trusted="10.255.255.0/24" token-file="%s" '
                        'tls-cert="%s" tls-key="%s"/>' % tuple(
                            os.path.join(work, name) for name in ("token", "cert.pem", "key.pem")))
            daemon = self.start_daemon(registry=registry, elements="<redfish/>")
            for line in uses:
                with self.subTest(line=line):
                    command = line.replace("localhost:5678", "localhost:%d" % daemon.port)
                    stream = " -sN " in command
                    if command.startswith("curl "):
                        command += " -w '\\n%{http_code}'" + (" --max-time 3" if stream else "")
                    done = subprocess.run(["bash", "-c", command], cwd=work, capture_output=True,
                                          text=True, timeout=60)
                    if command.startswith("curl "):
                        status = done.stdout.rpartition("\n")[2]
                        self.assertIn(status, ("204",) if "-X PUT" in line else ("200",),
                                      done.stdout + done.stderr)
                        self.assertEqual(done.returncode, 28 if stream else 0, done.stderr)
                    else:
                        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            # The PATCH of 60 % set the fans to 3900 RPM, after the PUT of 4500.
            self.assertEqual(daemon.value("simulator/boards/icb/fpga/64"), 1935483 // 3900)


if __name__ == "__main__":
    unittest.main()
