#!/usr/bin/env python3
"""Fails when a source spells a word of the daemon outside its one home.

The daemon's words are the board tree's paths ("boards/..."; home: registry/tree_paths.hpp),
the action event names (home: modules/action_events.cpp) and the threshold names and labels
(home: bmc::c_thresholdKinds in platform/bmc/bmc.hpp). The sources under platform/ spell none
of them; the daemon's own layers (registry/, modules/, tools/, redfish/, web/, daemon/) spell
no threshold word either, they ask the table. Each list is read from its home, so a new word is
checked without touching this script. Only string literals count: a comment may explain by
example. The simulator's own "simulator/boards/..." steering tree is the simulator's, not the
daemon's.

  scripts/daemon_words.py [ROOT]   prints each finding as FILE:LINE: why, exit status 1 if any
"""

import pathlib
import re
import sys

SOURCE = (".cpp", ".hpp", ".c", ".h")
THRESHOLD_HOME = pathlib.PurePosixPath("platform/bmc/bmc.hpp")
PLATFORM = "platform"
DAEMON_LAYERS = ("registry", "modules", "tools", "redfish", "web", "daemon")
SIMULATOR_TREE = "simulator/boards/"

# Comments, raw strings, strings and character literals, in the order a compiler sees them.
TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<text>(?:\\.|[^"\\\n])*)"|\'(?:\\.|[^\'\\\n])*\'',
    re.DOTALL)


def literals(text):
    """(line, content) of each string literal of a C++ source TEXT."""
    for match in TOKEN.finditer(text):
        content = match.group("raw") if match.group("raw") is not None else match.group("text")
        if content is not None:
            yield text.count("\n", 0, match.start()) + 1, content


def board_word(root):
    text = (root / "registry" / "tree_paths.hpp").read_text()
    found = re.search(r'c_boards\s*=\s*"([^"]+)"', text)
    if not found:
        sys.exit("registry/tree_paths.hpp: no c_boards")
    return found.group(1) + "/"


def action_names(root):
    text = (root / "modules" / "action_events.cpp").read_text()
    body = re.search(r"const char\* ActionName\(.*?\n}\n", text, re.DOTALL)
    names = re.findall(r'return "([^"]+)";', body.group(0)) if body else []
    if not names:
        sys.exit("modules/action_events.cpp: no action names in ActionName")
    return set(names)


def threshold_words(root):
    text = (root / THRESHOLD_HOME).read_text()
    table = re.search(r"c_thresholdKinds\{\{(.*?)\}\};", text, re.DOTALL)
    words = re.findall(r'\{"([^"]+)", "([^"]+)"', table.group(1)) if table else []
    if not words:
        sys.exit("%s: no c_thresholdKinds" % THRESHOLD_HOME)
    return {word for pair in words for word in pair}


def sources(root, top):
    """(relative path, text) of each C++ source below ROOT/TOP, in name order."""
    for path in sorted((root / top).rglob("*")):
        if path.is_file() and path.suffix in SOURCE:
            yield (pathlib.PurePosixPath(path.relative_to(root).as_posix()),
                   path.read_text(errors="replace"))


def findings(root):
    boards = board_word(root)
    actions = action_names(root)
    thresholds = threshold_words(root)
    found = []
    for top in (PLATFORM,) + DAEMON_LAYERS:
        for relative, text in sources(root, top):
            for line, content in literals(text):
                where = "%s:%d" % (relative, line)
                if top == PLATFORM and boards in content and \
                        not content.startswith(SIMULATOR_TREE):
                    found.append('%s: "%s" names the board tree (registry/tree_paths.hpp)'
                                 % (where, content))
                if top == PLATFORM and content in actions:
                    found.append('%s: "%s" is an action event (modules/action_events)'
                                 % (where, content))
                if content in thresholds and relative != THRESHOLD_HOME:
                    found.append('%s: "%s" is a threshold word (bmc::c_thresholdKinds)'
                                 % (where, content))
    return found


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().parent.parent
    found = findings(root)
    for finding in found:
        print(finding)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
