"""make install's rules: what lands where under DESTDIR, the unit's paths, and an existing
configuration left as it was."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN_DIR

BUILD_DIR = os.path.dirname(BIN_DIR)


class Install(unittest.TestCase):
    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="talvor-install-")
        self.addCleanup(shutil.rmtree, self.dest, True)

    def install(self, prefix):
        result = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                                env=dict(os.environ, DESTDIR=self.dest), capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def path(self, *parts):
        return os.path.join(self.dest, *[p.lstrip("/") for p in parts])

    def test_files_land_where_the_system_expects_them(self):
        self.install("/usr")
        for name in ["usr/sbin/talvor-platformd", "usr/sbin/talvor-fans-max", "usr/bin/talvor-reg",
                     "etc/talvor/talvor-platformd.xml", "etc/talvor/sim-rack.xml",
                     "etc/logrotate.d/talvor-platformd", "usr/lib/sysusers.d/talvor-platformd.conf",
                     "usr/share/bash-completion/completions/talvor-reg",
                     "usr/share/man/man8/talvor-platformd.8", "usr/share/man/man1/talvor-reg.1",
                     "usr/share/man/man8/talvor-fans-max.8",
                     "usr/share/doc/talvor-platformd/README.md",
                     "usr/share/doc/talvor-platformd/OPERATING.md",
                     "usr/share/doc/talvor-platformd/examples/talvor-platformd-ipmi.xml",
                     "usr/share/doc/talvor-platformd/examples/talvor-rules.yml",
                     "usr/share/doc/talvor-platformd/examples/talvor-alertmanager.yml",
                     "usr/share/doc/talvor-platformd/examples/talvor-overview.json",
                     "usr/share/idl/talvor/talvor_registry.idl"]:
            self.assertTrue(os.path.isfile(self.path(name)), name)
        units = [os.path.join(root, f) for root, _, files in os.walk(self.dest) for f in files
                 if f == "talvor-platformd.service"]
        self.assertEqual(len(units), 1, units)
        with open(units[0]) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/sbin/talvor-platformd -c /etc/talvor/talvor-platformd.xml",
                      unit)
        self.assertIn("exec /usr/sbin/talvor-fans-max -c /etc/talvor/talvor-platformd.xml", unit)
        self.assertNotRegex(unit, r"@[A-Z]+@")
        with open(self.path("etc/logrotate.d/talvor-platformd")) as f:
            self.assertIn("--signal=HUP", f.read())

        # The installed daemon finds its rack beside the installed configuration.
        result = subprocess.run([self.path("usr/sbin/talvor-platformd"), "--check-config", "-c",
                                 self.path("etc/talvor/talvor-platformd.xml")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_existing_configuration_is_kept(self):
        self.install("/usr/local")
        config = self.path("etc/talvor/talvor-platformd.xml")
        with open(config, "w") as f:
            f.write("<talvor-platformd><!-- the administrator's --></talvor-platformd>\n")
        output = self.install("/usr/local")
        with open(config) as f:
            self.assertIn("the administrator's", f.read())
        self.assertIn("Keeping: " + config, output)
        self.assertTrue(os.path.isfile(self.path("usr/local/sbin/talvor-platformd")))

    def test_a_local_install_keeps_the_unit_and_user_under_its_prefix(self):
        self.install("/usr/local")
        for name in ["usr/local/lib/systemd/system/talvor-platformd.service",
                     "usr/local/lib/sysusers.d/talvor-platformd.conf"]:
            self.assertTrue(os.path.isfile(self.path(name)), name)
        # Only the configuration and log rotation go where the system reads them.
        outside = sorted(os.path.relpath(os.path.join(root, f), self.dest)
                         for root, _, files in os.walk(self.dest) for f in files
                         if not os.path.relpath(root, self.dest).startswith("usr/local"))
        self.assertEqual(outside, ["etc/logrotate.d/talvor-platformd", "etc/talvor/sim-rack.xml",
                                   "etc/talvor/talvor-platformd.xml"])


if __name__ == "__main__":
    unittest.main()
