#!/usr/bin/env python3
"""Holds every library of src/ to the dependencies that scripts/layers.txt allows.

    python3 scripts/check_layers.py [--root DIR]

Fails (exit 1, one line per fault) when
  - a folder of src/ has no row in the table, or a row names an unknown dependency or makes a
    cycle;
  - a file includes a header of a library that its library may not depend on, directly or
    through the libraries it does depend on;
  - a file includes an outside library's header (Boost, OpenSSL, ...) that its library's row
    does not allow;
  - a file includes another library's internal/ header (bench/ and fuzz/ are held to this too);
  - a file opens an internal namespace under another name than `internal` (the library's
    helpers) or `<module>_internal`, its module being the folder under src/<library>/ that holds
    the file (src/vesk_base/codec/raw/x.h: `codec_internal`).

Tests (*_test.cc) and test doubles (testing/) may also use GoogleTest and what the row lists
after "|".
"""

import argparse
import os
import re
import sys

# Outside libraries: the name a row uses, and the include paths that belong to it (a first path
# component ending in "/", or a whole header name).
EXTERNALS = {
    "boost": ["boost/"],
    "openssl": ["openssl/"],
    "secp256k1": ["secp256k1.h", "secp256k1_recovery.h", "secp256k1_extrakeys.h",
                  "secp256k1_schnorrsig.h", "secp256k1_ecdh.h"],
    "fmt": ["fmt/"],
    "nlohmann_json": ["nlohmann/"],
    "tomlplusplus": ["toml++/"],
    "sqlite3": ["sqlite3.h"],
    "cli11": ["CLI/"],
    "protobuf": ["google/"],
    "zlib": ["zlib.h", "zconf.h"],
    "bzip2": ["bzlib.h"],
    "zstd": ["zstd.h", "zdict.h", "zstd_errors.h"],
    "qrencode": ["qrencode.h"],
    "gtest": ["gtest/"],
    "gmock": ["gmock/"],
    "benchmark": ["benchmark/"],
}
# Every test and test double may use these.
TEST_EXTERNALS = {"gtest", "gmock"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INTERNAL_NS_RE = re.compile(r'^\s*namespace\s+((?:\w+::)*)(\w*internal)\b')
SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".inc")


def external_of(path):
    for name, prefixes in EXTERNALS.items():
        for p in prefixes:
            if (p.endswith("/") and path.startswith(p)) or path == p:
                return name
    return None


class Table:
    """The rows of layers.txt: each library's direct dependencies, and its tests' extras."""

    def __init__(self, path):
        self.path = path
        self.deps = {}        # library -> [dependency]
        self.test_deps = {}   # library -> [dependency]
        self.lines = {}       # library -> line number
        self.errors = []
        with open(path, encoding="utf-8") as f:
            for no, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                name, sep, rest = line.partition(":")
                name = name.strip()
                if not sep or not re.fullmatch(r"[A-Za-z0-9_]+", name):
                    self.errors.append(f"{path}:{no}: error: a row reads `library: dep dep ...`, "
                                       f"got `{raw.rstrip()}`")
                    continue
                if name in self.deps:
                    self.errors.append(f"{path}:{no}: error: {name} has a second row "
                                       f"(first at line {self.lines[name]})")
                    continue
                main, _, tests = rest.partition("|")
                self.deps[name] = main.split()
                self.test_deps[name] = tests.split()
                self.lines[name] = no

    def validate(self):
        for lib, deps in list(self.deps.items()):
            for d in deps + self.test_deps[lib]:
                if d not in self.deps and d not in EXTERNALS:
                    self.errors.append(
                        f"{self.path}:{self.lines[lib]}: error: {lib} names {d}, which is neither "
                        f"a library with a row nor an outside library "
                        f"({', '.join(sorted(EXTERNALS))})")
        # Depth-first search for cycles among the libraries.
        state = {}

        def visit(lib, stack):
            state[lib] = "open"
            for d in self.deps.get(lib, []):
                if d not in self.deps:
                    continue
                if state.get(d) == "open":
                    cycle = stack[stack.index(d):] + [d]
                    self.errors.append(f"{self.path}:{self.lines[lib]}: error: dependency cycle: "
                                       + " -> ".join(cycle))
                elif d not in state:
                    visit(d, stack + [d])
            state[lib] = "done"

        for lib in self.deps:
            if lib not in state:
                visit(lib, [lib])

    def closure(self, lib, with_tests=False):
        """Everything lib may include: itself, its dependencies and theirs."""
        seen = set()
        todo = [lib]
        if with_tests:
            todo += self.test_deps.get(lib, [])
            seen |= TEST_EXTERNALS
        while todo:
            x = todo.pop()
            if x in seen:
                continue
            seen.add(x)
            todo += self.deps.get(x, [])
        return seen


def source_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for fn in sorted(filenames):
            if fn.endswith(SOURCE_SUFFIXES) and not fn.startswith("."):
                yield os.path.join(dirpath, fn)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for no, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield no, m.group(1) == "<", m.group(2)


def internal_namespaces(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for no, line in enumerate(f, 1):
            m = INTERNAL_NS_RE.match(line)
            if m:
                yield no, m.group(2)


def module_of(rel):
    """The module of a file below src/<library>/: the first folder there, or None at the top."""
    parts = rel.replace(os.sep, "/").split("/")
    return parts[2] if len(parts) > 3 else None


def is_internal(include_path):
    return "internal" in include_path.split("/")[1:-1]


def check(root):
    src = os.path.join(root, "src")
    table_path = os.path.join(root, "scripts", "layers.txt")
    shown_table = os.path.relpath(table_path, root)
    table = Table(table_path)
    table.path = shown_table
    table.validate()
    errors = list(table.errors)

    libraries = sorted(d for d in os.listdir(src)
                       if os.path.isdir(os.path.join(src, d)) and not d.startswith("."))
    for lib in libraries:
        if lib not in table.deps:
            errors.append(f"src/{lib}: error: library {lib} has no row in {shown_table}; add one "
                          f"line `{lib}: <the libraries it depends on>` (see the rows there)")

    def check_file(path, lib):
        rel = os.path.relpath(path, root)
        in_tests = lib is None or path.endswith("_test.cc") or "/testing/" in rel.replace(os.sep, "/")
        allowed = None
        if lib is not None and lib in table.deps:
            allowed = table.closure(lib, with_tests=in_tests)
        for no, angled, inc in includes(path):
            first = inc.split("/", 1)[0]
            if angled:
                ext = external_of(inc)
                if ext and allowed is not None and ext not in allowed:
                    errors.append(f"{rel}:{no}: error: {lib} may not include <{inc}> ({ext}): "
                                  f"add {ext} to its row in {shown_table} if it is meant to")
                continue
            if "/" not in inc or first not in libraries:
                if lib is None:
                    continue  # bench/ and fuzz/ include their own files by name
                errors.append(f"{rel}:{no}: error: \"{inc}\" is not a path below src/<library>/")
                continue
            if first != lib and is_internal(inc):
                errors.append(f"{rel}:{no}: error: \"{inc}\" is internal to {first}")
            if allowed is not None and first != lib and first not in allowed:
                errors.append(f"{rel}:{no}: error: {lib} may not include {first} (\"{inc}\"): it "
                              f"may include only {', '.join(sorted(table.closure(lib) & set(libraries) - {lib})) or 'no other library'}")

    def check_namespaces(path):
        rel = os.path.relpath(path, root)
        module = module_of(rel)
        allowed = {"internal"} | ({f"{module}_internal"} if module else set())
        for no, name in internal_namespaces(path):
            if name not in allowed:
                errors.append(f"{rel}:{no}: error: internal namespace `{name}`: name it "
                              + " or ".join(f"`{a}`" for a in sorted(allowed)))

    for lib in libraries:
        for path in source_files(os.path.join(src, lib)):
            check_file(path, lib)
            check_namespaces(path)
    for extra in ("bench", "fuzz"):
        folder = os.path.join(root, extra)
        if os.path.isdir(folder):
            for path in source_files(folder):
                check_file(path, None)
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = ap.parse_args()
    errors = check(os.path.abspath(args.root))
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"layering check: {len(errors)} fault(s)", file=sys.stderr)
        return 1
    print("layering check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
