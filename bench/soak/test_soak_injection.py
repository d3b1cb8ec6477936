"""The soak fails on a violation: a client holds the fans at the bottom of the table, and the
run must end with status 1 and the fan check's violation in its report."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class InjectedViolation(unittest.TestCase):
    def test_fans_held_low_fail_the_soak(self):
        out = os.path.join(os.environ.get("SOAK_OUT", "/tmp"), "injected")
        daemon = os.path.join(os.environ["TALVOR_BIN_DIR"], "talvor-platformd")
        run = subprocess.run([sys.executable, os.path.join(HERE, "soak.py"), "--daemon", daemon,
                              "--minutes", "1", "--inject", "fans-low", "--out", out],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=360)
        self.assertEqual(run.returncode, 1, run.stdout[-3000:])
        with open(os.path.join(out, "report.json")) as f:
            report = json.load(f)
        self.assertIn("fans_below_table", report["violations_by_kind"], run.stdout[-3000:])
        self.assertIn("fans_below_table", run.stdout)


if __name__ == "__main__":
    unittest.main()
