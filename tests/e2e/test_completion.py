"""Bash completion of talvor-reg: commands, options, and registry paths from a running daemon."""

import os
import subprocess
import unittest

from harness import BIN_DIR, SOURCE_DIR, DaemonTestCase

COMPLETION = os.path.join(SOURCE_DIR, "etc", "bash-completion", "talvor-reg")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# Completes the words given as arguments (the last one is being typed); prints one reply a line.
DRIVER = r'''
source %s
source %s
COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
_talvor_reg talvor-reg
printf '%%s\n' "${COMPREPLY[@]}"
''' % (BASH_COMPLETION, COMPLETION)


@unittest.skipUnless(os.path.exists(BASH_COMPLETION), "bash-completion is not installed")
class Completion(DaemonTestCase):
    def complete(self, *words):
        env = dict(os.environ, PATH=BIN_DIR + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["bash", "-c", DRIVER, "bash", "talvor-reg", *words], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [line for line in result.stdout.splitlines() if line]

    def test_commands_options_and_paths(self):
        daemon = self.start_daemon()
        port = str(daemon.port)
        cases = [
            ((""), ["ls", "get", "set", "dump", "watch"]),
            (("--po",), ["--port"]),
            (("-p", port, "get", ""), ["simulator/", "boards/", "fans/"]),  # the fans hold the six fans
            (("-p", port, "ls", "boards/pr"),
             ["boards/proc1/", "boards/proc2/", "boards/proc3/", "boards/proc4/"]),
            (("-p", port, "--json", "get", "boards/proc1/sensors/ID_1/h"),
             ["boards/proc1/sensors/ID_1/hnc", "boards/proc1/sensors/ID_1/hc",
              "boards/proc1/sensors/ID_1/hnr"]),
            (("-p", port, "set", "fans", ""), []),  # a value, not a path
            (("-p", "1", "get", ""), []),  # no daemon there: nothing, quietly
        ]
        for words, expected in cases:
            words = (words,) if isinstance(words, str) else words
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


if __name__ == "__main__":
    unittest.main()
