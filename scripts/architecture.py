#!/usr/bin/env python3
"""The parts of the source tree and who includes whom, as docs/ARCHITECTURE.md draws them.

  scripts/architecture.py --write   redraws the picture between the markers of the document
  scripts/architecture.py --check   fails when the picture is stale, when an include runs from
                                    platform/ to a daemon layer, or when the parts form a cycle

A part is a folder of the product's own sources (tests, benches and build trees are not
parts); an edge is one or more #include "..." of a file of another part.
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENT = ROOT / "docs" / "ARCHITECTURE.md"
BEGIN = "<!-- include-graph: made by scripts/architecture.py --write -->"
END = "<!-- end of include-graph -->"
NOT_PARTS = ("tests", "bench", "build", "etc", "docs", "debian", "scripts", "var")
SOURCE = (".cpp", ".hpp", ".c", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def is_source(path):
    rel = path.relative_to(ROOT)
    return (path.suffix in SOURCE and rel.parts[0] not in NOT_PARTS
            and not rel.parts[0].startswith(("build", ".")))


def part_of(relative):
    return str(pathlib.PurePosixPath(relative).parent)


def include_graph():
    files = [p for p in ROOT.rglob("*") if p.is_file() and is_source(p)]
    parts = {part_of(p.relative_to(ROOT).as_posix()) for p in files}
    edges = set()
    for path in files:
        source = part_of(path.relative_to(ROOT).as_posix())
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            target_part = part_of(target)
            if target_part in parts and target_part != source:
                edges.add((source, target_part))
    return sorted(parts), sorted(edges)


def node_id(part):
    return part.replace("/", "_")


def picture(parts, edges):
    lines = ["```mermaid", "graph TD"]
    lines += ["    %s[%s]" % (node_id(p), p) for p in parts]
    lines += ["    %s --> %s" % (node_id(a), node_id(b)) for a, b in edges]
    lines.append("```")
    return "\n".join(lines)


def layer_faults(edges):
    faults = []
    for source, target in edges:
        if source.startswith("platform") and not target.startswith("platform"):
            faults.append("%s includes %s: platform/ never includes a daemon layer"
                          % (source, target))
    return faults


def cycle(parts, edges):
    """One cycle among the parts as a list, or None."""
    out = {p: [b for a, b in edges if a == p] for p in parts}
    state = {}

    def visit(part, path):
        state[part] = "open"
        for nxt in out[part]:
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt] if nxt in path else [part, nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[part] = "done"
        return None

    for part in parts:
        if part not in state:
            found = visit(part, [part])
            if found:
                return found
    return None


def drawn(text):
    if BEGIN not in text or END not in text:
        return None
    return text.split(BEGIN, 1)[1].split(END, 1)[0].strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write", action="store_true")
    group.add_argument("--check", action="store_true")
    args = parser.parse_args()

    parts, edges = include_graph()
    made = picture(parts, edges)
    text = DOCUMENT.read_text()
    if args.write:
        if drawn(text) is None:
            sys.exit("%s has no include-graph markers" % DOCUMENT)
        before, rest = text.split(BEGIN, 1)
        after = rest.split(END, 1)[1]
        DOCUMENT.write_text(before + BEGIN + "\n" + made + "\n" + END + after)
        return 0

    faults = layer_faults(edges)
    found = cycle(parts, edges)
    if found:
        faults.append("the parts form a cycle: " + " -> ".join(found))
    if drawn(text) != made:
        faults.append("%s: the include graph is stale; run scripts/architecture.py --write"
                      % DOCUMENT.relative_to(ROOT))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
