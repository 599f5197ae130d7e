#!/usr/bin/env python3
"""tools/check_layers.py against a copy of the source tree with arrows planted.

The copy passes as it is; each planted include that its folder's line does
not allow (one sideways, one upward) makes the check fail and name it.
Exit status 0 when every case behaves so.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check_layers.py")

# (file to plant in, include planted, what the check must say)
PLANTED = [
    ("http/HttpServer.cc", "plugin/PerORBState.h", "http may not include plugin"),
    ("timeout/Timeout.cc", "coordinator/TransactionImpl.h", "timeout may not include coordinator"),
]


def copy_tree(into):
    def ignore(directory, names):
        return [n for n in names if n.startswith("build") or n == ".git"]
    for name in os.listdir(ROOT):
        source = os.path.join(ROOT, name)
        if name.startswith("build") or name == ".git":
            continue
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(into, name), ignore=ignore)


def run(root):
    done = subprocess.run([sys.executable, CHECK, "--root=" + root], capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="zv_layers.") as tmp:
        copy_tree(tmp)
        status, output = run(tmp)
        if status != 0:
            failures.append(f"the untouched copy fails:\n{output}")
        for path, included, expected in PLANTED:
            target = os.path.join(tmp, path)
            with open(target, encoding="utf-8") as f:
                original = f.read()
            with open(target, "a", encoding="utf-8") as f:
                f.write(f'\n#include "{included}"\n')
            status, output = run(tmp)
            if status != 1 or expected not in output:
                failures.append(f"{path} including {included}: status {status}, "
                                f"expected \"{expected}\":\n{output}")
            with open(target, "w", encoding="utf-8") as f:
                f.write(original)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
