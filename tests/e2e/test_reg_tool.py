"""talvor-reg against the real daemon on a small simulated rack."""

import json
import os
import subprocess
import unittest

from harness import BIN_DIR, Daemon

REG = os.path.join(BIN_DIR, "talvor-reg")
RACK = """<rack>
<board address="icb:0" type="ICB" name="icb"><fan reference="0x40" count="297"/>
<sensor id="1" name="Board temp" type="TEMPERATURE" units="C" hnc="60" value="30"/>
</board>
</rack>
"""


class RegToolOnTheDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(bmc='<bmc backend="simulator" rack="rack.xml"/>')
        with open(os.path.join(cls.daemon.dir.name, "rack.xml"), "w") as f:
            f.write(RACK)
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def reg(self, *args):
        return subprocess.run([REG, "--port", str(self.daemon.port)] + list(args),
                              capture_output=True, text=True, timeout=30)

    def test_ls_names_each_sensor_with_its_value(self):
        result = self.reg("ls", "boards/icb/sensors")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^ID_1/  Board temp = 30 C  normal\n$")

    def test_ls_on_a_leaf_and_the_json_forms(self):
        leaf = self.reg("ls", "boards/icb/sensors/ID_1/name")
        self.assertEqual(leaf.stdout, "name = Board temp\n")
        children = json.loads(self.reg("--json", "ls", "boards/icb/sensors").stdout)
        self.assertEqual(children[0]["path"], "boards/icb/sensors/ID_1")
        node = json.loads(self.reg("--json", "get", "boards/icb/sensors/ID_1/value").stdout)
        self.assertEqual(node["value"], 30)
        tree = json.loads(self.reg("--json", "dump", "boards/icb").stdout)
        self.assertEqual(tree["name"], "icb")
        self.assertIn("sensors", [child["name"] for child in tree["children"]])

    def test_unknown_command_and_version(self):
        result = self.reg("lst", "boards")
        self.assertEqual(result.returncode, 2)
        self.assertIn('unknown command "lst" (commands: ls, get, set, dump, watch)', result.stderr)
        version = subprocess.run([REG, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^talvor-reg \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main()
