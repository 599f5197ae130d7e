#!/usr/bin/env python3
"""Checks that the source folders include each other only downwards.

Reads the layers from the block between "<!-- layers -->" and
"<!-- /layers -->" in docs/architecture.md (one line per layer, bottom
first, folders separated by spaces), lists the folder-level include graph
of every .h and .cc file below those folders, and fails (exit status 1) on
an include of a folder in a higher layer, on an include of a folder of the
same layer that is not the file's own, on a cycle between folders, or on
a file in no listed folder. Run from anywhere:

    python3 tools/check_layers.py [--graph]
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers():
    with open(os.path.join(ROOT, "docs", "architecture.md"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"<!-- layers -->(.*?)<!-- /layers -->", text, re.S)
    if not block:
        sys.exit("docs/architecture.md has no <!-- layers --> block")
    layers = []
    for line in block.group(1).splitlines():
        line = line.strip().strip("`")
        if not line or line.startswith("```"):
            continue
        layers.append(line.split())
    return {folder: rank for rank, folders in enumerate(layers) for folder in folders}


def folder_of(path, ranks):
    best = None
    for folder in ranks:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    ranks = read_layers()
    graph = {}  # folder -> {folder: first file that makes the arrow}
    problems = []
    for top in sorted({f.split("/")[0] for f in ranks}):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith("build")]
            for name in filenames:
                if not name.endswith((".h", ".cc")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                source = folder_of(path, ranks)
                if source is None:
                    problems.append(f"{path}: in no layer of docs/architecture.md")
                    continue
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                    for included in INCLUDE.findall(f.read()):
                        target = folder_of(included, ranks)
                        if target is None or target == source:
                            continue
                        graph.setdefault(source, {}).setdefault(target, path)
                        if ranks[target] > ranks[source]:
                            problems.append(f"{path}: includes {included}, a layer above")
                        elif ranks[target] == ranks[source]:
                            problems.append(f"{path}: includes {included}, of the same layer")

    if "--graph" in sys.argv:
        for source in sorted(graph, key=lambda f: (ranks[f], f)):
            print(f"{source} -> {' '.join(sorted(graph[source], key=lambda f: (ranks[f], f)))}")

    # A cycle can only come with an upward arrow, which is reported above;
    # the search still names it, for whoever reads the report.
    state = {}

    def visit(folder, stack):
        state[folder] = 1
        for target in graph.get(folder, {}):
            if state.get(target) == 1:
                cycle = stack[stack.index(target):] + [target]
                problems.append("cycle: " + " -> ".join(cycle))
            elif target not in state:
                visit(target, stack + [target])
        state[folder] = 2

    for folder in sorted(graph):
        if folder not in state:
            visit(folder, [folder])

    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
