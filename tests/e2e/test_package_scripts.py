"""The Debian maintainer scripts, run for each of dpkg's calls with systemd's tools stubbed and
the system's paths moved into a temporary root: what each call stops, restarts and removes."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR

DEBIAN = os.path.join(SOURCE_DIR, "debian")
SYSTEM_PATHS = ("/run/systemd/system", "/var/log/talvor", "/var/cache/talvor-platformd")


class MaintainerScripts(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvor-maint-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.root, "calls")
        for tool in ("deb-systemd-invoke", "systemctl"):
            with open(os.path.join(self.bin, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> %s\n' % (tool, self.calls))
            os.chmod(os.path.join(self.bin, tool), 0o755)
        for path in SYSTEM_PATHS:
            os.makedirs(self.moved(path))
        with open(os.path.join(self.moved("/var/log/talvor"), "talvor-platformd.log"), "w") as f:
            f.write("a line\n")

    def moved(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def run_script(self, name, *args):
        """The calls to systemd's tools that debian/talvor-platformd.NAME makes for ARGS."""
        with open(os.path.join(DEBIAN, "talvor-platformd." + name)) as f:
            text = f.read()
        for path in SYSTEM_PATHS:
            text = text.replace(path, self.moved(path))
        script = os.path.join(self.root, name)
        with open(script, "w") as f:
            f.write(text)
        if os.path.exists(self.calls):
            os.remove(self.calls)
        result = subprocess.run(["sh", "-e", script] + list(args), capture_output=True, text=True,
                                env=dict(os.environ, PATH=self.bin + ":/usr/bin:/bin"), timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_each_call_of_dpkg_does_what_debian_expects(self):
        stop = ["deb-systemd-invoke stop talvor-platformd.service"]
        restart = ["systemctl --system daemon-reload",
                   "deb-systemd-invoke try-restart talvor-platformd.service"]
        rows = [
            # (script, dpkg's arguments, calls expected)
            ("postinst", ["configure", ""], []),  # fresh install: neither enabled nor started
            ("postinst", ["configure", "2.8.166"], restart),  # upgrade: a running daemon restarts
            ("prerm", ["upgrade", "2.8.168"], []),  # left running for the new postinst
            ("prerm", ["remove"], stop),
            ("prerm", ["deconfigure", "in-favour", "other", "1"], stop),
            ("postrm", ["remove"], []),
            ("postrm", ["upgrade", "2.8.168"], []),
        ]
        for script, args, expected in rows:
            with self.subTest(script=script, args=args):
                self.assertEqual(self.run_script(script, *args), expected)
        self.assertTrue(os.path.isdir(self.moved("/var/log/talvor")), "remove keeps the logs")

    def test_purge_removes_the_logs_and_the_cache(self):
        self.run_script("postrm", "purge")
        self.assertFalse(os.path.exists(self.moved("/var/log/talvor")))
        self.assertFalse(os.path.exists(self.moved("/var/cache/talvor-platformd")))

    def test_without_systemd_nothing_is_invoked(self):
        os.rmdir(self.moved("/run/systemd/system"))
        self.assertEqual(self.run_script("prerm", "remove"), [])
        self.assertEqual(self.run_script("postinst", "configure", "2.8.166"), [])


if __name__ == "__main__":
    unittest.main()
