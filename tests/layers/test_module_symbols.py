"""A module opened with dlopen finds every platform symbol it takes in the executable that opens it,
and shares that executable's copy of each inline variable, guard and function-local static."""

import os
import pathlib
import re
import subprocess
import unittest

BIN = pathlib.Path(os.environ.get("TALVOR_BIN_DIR", "build/bin"))

# Each executable with the modules it opens.
HOSTS = [
    ("talvor-platformd", "talvor-bmc-ipmi.so"),
    ("talvor-platformd", "talvor-corba.so"),
    ("talvor-fans-max", "talvor-bmc-ipmi.so"),
]


def symbols(path, *options):
    """{name: nm's type letter} of PATH, symbol versions cut off."""
    table = subprocess.run(["nm", "--format=posix", *options, str(path)], check=True,
                           capture_output=True, text=True).stdout
    found = {}
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 2 and not fields[0].endswith(":"):
            found[fields[0].split("@")[0]] = fields[1]
    return found


def needed_libraries(module):
    """The paths of the shared libraries MODULE needs, as the loader finds them (its own too)."""
    listing = subprocess.run(["ldd", str(module)], check=True, capture_output=True,
                             text=True).stdout
    return re.findall(r"(?:=> |^\s+)(/\S+)", listing, re.MULTILINE)


def writable_shared_data(path):
    """The weak or unique objects PATH exports in a writable section: inline variables, their
    guards, function-local statics (read-only ones, as vtables, may have two equal copies)."""
    table = subprocess.run(["nm", "--format=sysv", "-D", "--defined-only", str(path)],
                           check=True, capture_output=True, text=True).stdout
    found = set()
    for line in table.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) == 7 and fields[2] in ("V", "u") and fields[6] in WRITABLE:
            found.add(fields[0].split("@")[0])
    return found


WRITABLE = (".data", ".bss", ".tdata", ".tbss")


class ModuleSymbols(unittest.TestCase):
    def setUp(self):
        for executable, module in HOSTS:
            for name in (executable, module):
                if not (BIN / name).exists():
                    self.skipTest(f"{BIN / name} is not built")

    def test_each_taken_symbol_is_exported_or_from_a_needed_library(self):
        for executable, module in HOSTS:
            with self.subTest(executable=executable, module=module):
                exported = symbols(BIN / executable, "-D", "--defined-only")
                provided = set(exported)
                for library in needed_libraries(BIN / module):
                    provided |= set(symbols(library, "-D", "--defined-only"))
                taken = {name for name, kind in
                         symbols(BIN / module, "-D", "--undefined-only").items() if kind == "U"}
                self.assertEqual(sorted(taken - provided), [])

    def test_the_module_shares_the_executables_inline_data(self):
        for executable, module in HOSTS:
            with self.subTest(executable=executable, module=module):
                exported = set(symbols(BIN / executable, "-D", "--defined-only"))
                defined = set(symbols(BIN / executable, "--defined-only"))
                both = writable_shared_data(BIN / module) & defined
                self.assertEqual(sorted(both - exported), [])


if __name__ == "__main__":
    unittest.main()
