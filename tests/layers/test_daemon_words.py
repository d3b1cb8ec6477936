"""No source spells a daemon word outside its home: the tree as it is, and planted words."""

import os
import pathlib
import shutil
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("TALVOR_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "scripts"))
import daemon_words  # noqa: E402

HOMES = ("registry/tree_paths.hpp", "modules/action_events.cpp", "platform/bmc/bmc.hpp")


class DaemonWords(unittest.TestCase):
    def test_the_tree_spells_none(self):
        self.assertEqual(daemon_words.findings(SOURCE), [])

    def test_a_planted_word_is_found_where_it_is(self):
        rows = [
            ("platform/x.cpp", 'std::string p = "boards/" + name;',
             ["platform/x.cpp:2", "board tree"]),
            ("platform/x.cpp", 'auto p = R"(boards/cpu1)";', ["platform/x.cpp:2", "board tree"]),
            ("platform/x.cpp", 'const char* e = "power_down";', ["action event"]),
            ("platform/x.cpp", 'Log("HNR");', ["threshold word"]),
            ("platform/x.cpp", 'Find("hnc");', ["threshold word"]),
            # The daemon's layers ask the threshold table too; the tree and the actions are
            # theirs to name.
            ("registry/x.cpp", '{eHighCritical, "hc"},', ["registry/x.cpp:2", "threshold word"]),
            ("tools/x.hpp", 'Limit{"lnr", "below LNR"};', ["tools/x.hpp:2", "threshold word"]),
            ("daemon/x.cpp", 'Help("LC");', ["daemon/x.cpp:2", "threshold word"]),
            ("redfish/x.cpp", 'Find("boards/" + name, "power_down");', []),
            # Comments, the simulator's own tree and words that merely contain one: none.
            ("platform/x.cpp", '// a path such as "boards/cpu1", above "HNR"', []),
            ("platform/x.cpp", '/* "power_down" */ int x = 0;', []),
            ("platform/x.cpp", 'Find("simulator/boards/cpu1");', []),
            ("platform/x.cpp", 'Log("HNRX shutdowns");', []),
            ("daemon/x.cpp", 'Help("1-3 below LNC/LC/LNR");', []),
        ]
        for planted, code, expected in rows:
            with self.subTest(planted=planted, code=code), \
                    tempfile.TemporaryDirectory() as root:
                root = pathlib.Path(root)
                for home in HOMES:
                    (root / home).parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy(SOURCE / home, root / home)
                (root / planted).parent.mkdir(parents=True, exist_ok=True)
                (root / planted).write_text("// planted\n" + code + "\n")
                found = daemon_words.findings(root)
                if not expected:
                    self.assertEqual(found, [])
                    continue
                self.assertEqual(len(found), 1, found)
                for part in expected:
                    self.assertIn(part, found[0])

if __name__ == "__main__":
    unittest.main()
