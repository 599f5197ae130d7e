#!/usr/bin/env python3
"""Checks that the source folders include each other only as allowed.

Reads the allowed dependencies from the block between "<!-- layers -->"
and "<!-- /layers -->" in docs/architecture.md: one line per folder,
bottom first, "FOLDER: DEPENDENCY ..." (a folder with none ends in ":").
Lists the folder-level include graph of every .h and .cc file below those
folders and fails (exit status 1) on an include of a folder that its line
does not allow, on a file in no listed folder, on a cycle among the allowed
dependencies, and when the picture of the graph in the block between
"<!-- graph -->" and "<!-- /graph -->" is not the graph that the includes
draw. Run from anywhere:

    python3 tools/check_layers.py            # check
    python3 tools/check_layers.py --graph    # print the graph
    python3 tools/check_layers.py --write    # redraw the picture in the page
    python3 tools/check_layers.py --root=DIR # check a copy of the tree in DIR
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _arg in sys.argv[1:]:
    if _arg.startswith("--root="):
        ROOT = os.path.abspath(_arg[len("--root="):])
PAGE = os.path.join(ROOT, "docs", "architecture.md")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
GRAPH_BLOCK = re.compile(r"(<!-- graph -->\n```\n)(.*?)(```\n<!-- /graph -->)", re.S)


def read_page():
    with open(PAGE, encoding="utf-8") as f:
        return f.read()


def read_allowed(text):
    """The folders in block order, and what each may include."""
    block = re.search(r"<!-- layers -->(.*?)<!-- /layers -->", text, re.S)
    if not block:
        sys.exit("docs/architecture.md has no <!-- layers --> block")
    order, allowed = [], {}
    for line in block.group(1).splitlines():
        line = line.strip()
        if not line or line.startswith("```"):
            continue
        folder, sep, deps = line.partition(":")
        if not sep:
            sys.exit(f"docs/architecture.md: layers line without ':': {line}")
        folder = folder.strip()
        order.append(folder)
        allowed[folder] = set(deps.split())
    for folder, deps in allowed.items():
        for dep in deps:
            if dep not in allowed:
                sys.exit(f"docs/architecture.md: {folder} may include {dep}, which has no line")
    return order, allowed


def folder_of(path, folders):
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def include_graph(folders, problems):
    """folder -> {included folder: (first file, its include)}."""
    graph = {}
    for top in sorted({f.split("/")[0] for f in folders}):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("build"))
            for name in sorted(filenames):
                if not name.endswith((".h", ".cc")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                source = folder_of(path, folders)
                if source is None:
                    problems.append(f"{path}: in no folder of docs/architecture.md")
                    continue
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                    for included in INCLUDE.findall(f.read()):
                        target = folder_of(included, folders)
                        if target is not None and target != source:
                            graph.setdefault(source, {}).setdefault(target, (path, included))
    return graph


def draw(order, graph):
    position = {f: i for i, f in enumerate(order)}
    lines = []
    for source in order:
        targets = sorted(graph.get(source, {}), key=lambda f: position[f])
        lines.append(f"{source} -> {' '.join(targets)}".rstrip() if targets else f"{source}")
    return "\n".join(lines) + "\n"


def cycles(allowed):
    found, state = [], {}

    def visit(folder, stack):
        state[folder] = 1
        for target in sorted(allowed[folder]):
            if state.get(target) == 1:
                found.append(" -> ".join(stack[stack.index(target):] + [target]))
            elif target not in state:
                visit(target, stack + [target])
        state[folder] = 2

    for folder in sorted(allowed):
        if folder not in state:
            visit(folder, [folder])
    return found


def main():
    text = read_page()
    order, allowed = read_allowed(text)
    problems = []
    graph = include_graph(order, problems)
    picture = draw(order, graph)

    if "--graph" in sys.argv:
        sys.stdout.write(picture)
    if "--write" in sys.argv:
        if not GRAPH_BLOCK.search(text):
            sys.exit("docs/architecture.md has no <!-- graph --> block")
        with open(PAGE, "w", encoding="utf-8") as f:
            f.write(GRAPH_BLOCK.sub(lambda m: m.group(1) + picture + m.group(3), text))
        return 0

    for source in order:
        for target, (path, included) in sorted(graph.get(source, {}).items()):
            if target not in allowed[source]:
                problems.append(f"{path}: includes {included}: {source} may not include {target}")
    problems += [f"cycle among the allowed dependencies: {c}" for c in cycles(allowed)]
    drawn = GRAPH_BLOCK.search(text)
    if not drawn:
        problems.append("docs/architecture.md has no <!-- graph --> block")
    elif drawn.group(2) != picture:
        problems.append("the picture in docs/architecture.md is not the graph the includes "
                        "draw: run tools/check_layers.py --write")

    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
