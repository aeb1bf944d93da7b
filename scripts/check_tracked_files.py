#!/usr/bin/env python3
"""Keeps crash dumps and other huge files out of the repository.

    python3 scripts/check_tracked_files.py [--root DIR] [--max-mib N]

Fails (exit 1, one line per file) when a file that git tracks, or has staged, is named like a
core dump ("core", "core.<pid>") or is larger than N MiB (default 16). A tree that is no git
checkout passes with a note: there is nothing to hold.
"""

import argparse
import os
import re
import subprocess
import sys

CORE = re.compile(r"^core(\.[0-9]+)?$")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--max-mib", type=int, default=16)
    args = ap.parse_args()
    try:
        out = subprocess.run(["git", "-C", args.root, "ls-files", "-z", "--cached"], check=True,
                             capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        print("not a git checkout: nothing to check")
        return 0
    faults = []
    for name in filter(None, out.decode("utf-8", "surrogateescape").split("\0")):
        path = os.path.join(args.root, name)
        if CORE.match(os.path.basename(name)):
            faults.append(f"{name}: a core dump is tracked")
            continue
        try:
            size = os.lstat(path).st_size
        except OSError:
            continue  # staged for removal, or removed from the work tree
        if size > args.max_mib << 20:
            faults.append(f"{name}: {size} bytes, above {args.max_mib} MiB")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
