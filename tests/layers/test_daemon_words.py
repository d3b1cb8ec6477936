"""The platform spells no daemon word outside its home: the tree as it is, and planted words."""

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
    def test_the_platform_spells_none(self):
        self.assertEqual(daemon_words.findings(SOURCE), [])

    def test_a_planted_word_is_found_where_it_is(self):
        rows = [
            ('std::string p = "boards/" + name;', ["platform/x.cpp:2", "board tree"]),
            ('auto p = R"(boards/cpu1)";', ["platform/x.cpp:2", "board tree"]),
            ('const char* e = "power_down";', ["action event"]),
            ('Log("HNR");', ["threshold word"]),
            ('Find("hnc");', ["threshold word"]),
            # Comments, the simulator's own tree and words that merely contain one: none.
            ('// a path such as "boards/cpu1", above "HNR"', []),
            ('/* "power_down" */ int x = 0;', []),
            ('Find("simulator/boards/cpu1");', []),
            ('Log("HNRX shutdowns");', []),
        ]
        for code, expected in rows:
            with self.subTest(code=code), tempfile.TemporaryDirectory() as root:
                root = pathlib.Path(root)
                for home in HOMES:
                    (root / home).parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy(SOURCE / home, root / home)
                (root / "platform" / "x.cpp").write_text("// planted\n" + code + "\n")
                found = daemon_words.findings(root)
                if not expected:
                    self.assertEqual(found, [])
                    continue
                self.assertEqual(len(found), 1, found)
                for part in expected:
                    self.assertIn(part, found[0])


if __name__ == "__main__":
    unittest.main()
