#!/usr/bin/env python3
"""Holds every library of src/, and the modules that have rows, to what scripts/layers.txt allows.

    python3 scripts/check_layers.py [--root DIR]

Fails (exit 1, one line per fault) when
  - a folder of src/ has no row in the table, or a row names an unknown dependency or makes a
    cycle;
  - a file includes a header whose library or module its own row (the longest row that holds
    the file: its module's, its folder's or its library's) may not depend on, directly or
    through what it does depend on;
  - a file includes an outside library's header (Boost, OpenSSL, ...) that its library's row
    does not allow;
  - a file of a library with a `shell` line, outside the folders it names, includes a header
    of the system's sockets, polling or threads (OS_HEADERS): the core stays off them;
  - a file of a library with a `sockets` line, other than the files it names, makes a socket
    (socket(), socketpair(), an asio socket or acceptor opened, or an unopened asio socket
    connected): such a library makes its sockets in one place, which knows where they belong;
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

# The system headers that a library's core may not include: sockets, polling and threads. Each is
# a first path component ending in "/", or a whole header name.
OS_HEADERS = {
    "sys/socket.h": "sockets", "netinet/": "sockets", "arpa/": "sockets",
    "poll.h": "polling", "sys/epoll.h": "polling",
    "thread": "threads",
}

# What makes a socket: the system call, and the Boost.Asio calls that open one (open, a
# constructor given a protocol or an endpoint, a connect of a socket not opened yet).
SOCKET_MAKERS = [
    re.compile(r"(?<![\w:.>])(?:::)?socket\s*\(\s*(?:AF_|PF_|v6|family|domain)"),
    re.compile(r"(?<![\w:])::socket\s*\("),
    re.compile(r"\bsocketpair\s*\("),
    re.compile(r"\.open\s*\([^)]*(?:protocol\(\)|::v[46]\(\))"),
    re.compile(r"\basync_connect\s*\("),
    re.compile(r"\basio::connect\s*\("),
    re.compile(r"\b(?:tcp|udp)::(?:socket|acceptor)\s+\w+\s*[({][^;)]*,"),
    re.compile(r"make_(?:shared|unique)<[\w:]*(?:tcp|udp)::(?:socket|acceptor)>\s*\([^;)]*,"),
]

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INTERNAL_NS_RE = re.compile(r'^\s*namespace\s+((?:\w+::)*)(\w*internal)\b')
SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".inc")


def os_header_of(path):
    for prefix, kind in OS_HEADERS.items():
        if (prefix.endswith("/") and path.startswith(prefix)) or path == prefix:
            return kind
    return None


def external_of(path):
    for name, prefixes in EXTERNALS.items():
        for p in prefixes:
            if (p.endswith("/") and path.startswith(p)) or path == p:
                return name
    return None


class Table:
    """The rows of layers.txt: each unit's direct dependencies, and its tests' extras.

    A unit is a library (`vesk_wuq`) or a module of one (`vesk_wuq/stack`, a folder below the
    library, or `qor_daemon/config/paths`, one file's module). A file belongs to the unit of the
    longest row that holds it, so a module without a row of its own is held to its library's
    row. A dependency names a unit or an
    outside library; a library named from another library stands for all of it (every module),
    a library named from one of its own modules for its own row only (the floor its modules
    without rows stand on).
    """

    def __init__(self, path):
        self.path = path
        self.deps = {}        # unit -> [dependency]
        self.test_deps = {}   # unit -> [dependency]
        self.lines = {}       # unit -> line number
        self.shells = {}      # library -> the folders that may use OS_HEADERS
        self.sockets = {}     # library -> the files (below src/<library>/) that may make sockets
        self.errors = []
        with open(path, encoding="utf-8") as f:
            for no, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                name, sep, rest = line.partition(":")
                name = name.strip()
                kind = name.split(" ", 1)[0]
                lists = {"shell": self.shells, "sockets": self.sockets}
                if sep and kind in lists and " " in name:
                    lib = name[len(kind) + 1:].strip()
                    if lib in lists[kind]:
                        self.errors.append(f"{path}:{no}: error: {lib} has a second {kind} line")
                    lists[kind][lib] = set(rest.split())
                    self.lines[f"{kind} {lib}"] = no
                    continue
                if not sep or not re.fullmatch(r"[A-Za-z0-9_]+(/[A-Za-z0-9_]+)*", name):
                    self.errors.append(f"{path}:{no}: error: a row reads `library: dep dep ...` or "
                                       f"`library/module: dep dep ...`, got `{raw.rstrip()}`")
                    continue
                if name in self.deps:
                    self.errors.append(f"{path}:{no}: error: {name} has a second row "
                                       f"(first at line {self.lines[name]})")
                    continue
                main, _, tests = rest.partition("|")
                self.deps[name] = main.split()
                self.test_deps[name] = tests.split()
                self.lines[name] = no

    @staticmethod
    def library_of(unit):
        return unit.split("/", 1)[0]

    def libraries(self):
        return [u for u in self.deps if "/" not in u]

    def units_of(self, lib):
        return [u for u in self.deps if self.library_of(u) == lib]

    def unit_of(self, path):
        """The unit of a path below src/ (a file or an include): its longest row, or None.

        The longest row may name the file's own module (its path without the extension), so a
        single header can stand below the rest of its folder."""
        parts = path.replace(os.sep, "/").split("/")
        parts[-1] = parts[-1].split(".", 1)[0]
        for n in range(len(parts), 0, -1):
            name = "/".join(parts[:n])
            if name in self.deps:
                return name
        return None

    def resolve(self, dep, from_unit):
        """The units (or the outside library) that `dep`, named in the row of `from_unit`, means."""
        if dep in EXTERNALS or "/" in dep or dep == self.library_of(from_unit):
            return [dep]
        return self.units_of(dep) or [dep]

    def validate(self):
        for kind, lists in (("shell", self.shells), ("sockets", self.sockets)):
            for lib in lists:
                if lib not in self.deps:
                    self.errors.append(f"{self.path}:{self.lines[kind + ' ' + lib]}: error: {kind} line "
                                       f"for {lib}, which has no row")
        for unit, deps in list(self.deps.items()):
            lib = self.library_of(unit)
            if lib != unit and lib not in self.deps:
                self.errors.append(f"{self.path}:{self.lines[unit]}: error: module row {unit} needs "
                                   f"a row for its library {lib}")
            for d in deps + self.test_deps[unit]:
                if d not in self.deps and d not in EXTERNALS:
                    self.errors.append(
                        f"{self.path}:{self.lines[unit]}: error: {unit} names {d}, which is neither "
                        f"a library or module with a row nor an outside library "
                        f"({', '.join(sorted(EXTERNALS))})")
        # Depth-first search for cycles among the units.
        state = {}

        def visit(unit, stack):
            state[unit] = "open"
            for d in self.deps.get(unit, []):
                for r in self.resolve(d, unit):
                    if r not in self.deps or r == unit:
                        continue
                    if state.get(r) == "open":
                        cycle = stack[stack.index(r):] + [r]
                        self.errors.append(f"{self.path}:{self.lines[unit]}: error: dependency "
                                           f"cycle: " + " -> ".join(cycle))
                    elif r not in state:
                        visit(r, stack + [r])
            state[unit] = "done"

        for unit in self.deps:
            if unit not in state:
                visit(unit, [unit])

    def closure(self, unit, with_tests=False):
        """Everything a file of `unit` may include: its unit, its dependencies and theirs."""
        seen = set()
        todo = [unit]
        if with_tests:
            lib = self.library_of(unit)
            extras = self.test_deps.get(unit, []) + (self.test_deps.get(lib, []) if lib != unit else [])
            for d in extras:
                todo += self.resolve(d, unit)
            seen |= TEST_EXTERNALS
        while todo:
            x = todo.pop()
            if x in seen:
                continue
            seen.add(x)
            for d in self.deps.get(x, []):
                todo += self.resolve(d, x)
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


def socket_makers(path):
    """(line number, code) of the lines that make a socket, comments left out."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for no, raw in enumerate(f, 1):
            code = raw.split("//", 1)[0]
            if any(p.search(code) for p in SOCKET_MAKERS):
                found.append((no, code.strip()))
    return found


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
        unit = None
        allowed = None
        if lib is not None and lib in table.deps:
            unit = table.unit_of(os.path.relpath(path, src))
            allowed = table.closure(unit, with_tests=in_tests)
        shell = table.shells.get(lib)
        in_core = shell is not None and not in_tests and module_of(rel) not in shell
        for no, angled, inc in includes(path):
            first = inc.split("/", 1)[0]
            if angled and in_core and os_header_of(inc):
                errors.append(f"{rel}:{no}: error: the core of {lib} may not include <{inc}> "
                              f"({os_header_of(inc)}): move that work to its shell "
                              f"({', '.join(sorted(shell))}) and drive the core by events, or "
                              f"give it an executor (vesk_base/base/executor.h)")
                continue
            if angled:
                ext = external_of(inc)
                if ext and allowed is not None and ext not in allowed:
                    errors.append(f"{rel}:{no}: error: {unit} may not include <{inc}> ({ext}): "
                                  f"add {ext} to its row in {shown_table} if it is meant to"
                                  + floor_hint(unit, rel))
                continue
            if "/" not in inc or first not in libraries:
                if lib is None:
                    continue  # bench/ and fuzz/ include their own files by name
                errors.append(f"{rel}:{no}: error: \"{inc}\" is not a path below src/<library>/")
                continue
            if first != lib and is_internal(inc):
                errors.append(f"{rel}:{no}: error: \"{inc}\" is internal to {first}")
            if allowed is None:
                continue
            target = table.unit_of(inc) or first
            if target == unit or target in allowed:
                continue
            shown = sorted(u for u in allowed - {unit} if u in table.deps)
            errors.append(f"{rel}:{no}: error: {unit} may not include {target} (\"{inc}\"): it "
                          f"may include only {', '.join(shown) or 'nothing of another library or module'}"
                          + floor_hint(unit, rel))

    def check_sockets(path, lib):
        makers = table.sockets.get(lib)
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        if makers is None or path.endswith("_test.cc") or "/testing/" in rel:
            return
        if os.path.relpath(path, os.path.join(src, lib)).replace(os.sep, "/") in makers:
            return
        for no, code in socket_makers(path):
            errors.append(f"{rel}:{no}: error: {lib} makes its sockets only in "
                          f"{', '.join(sorted(makers))} (its sockets line in {shown_table}), "
                          f"which puts each in its stack's network namespace: `{code}`")

    def floor_hint(unit, rel):
        """For a module held to its library's row: how to give it a row of its own."""
        module = module_of(rel)
        if unit is None or "/" in unit or module is None or module == "testing":
            return ""
        if len(table.units_of(unit)) < 2:
            return ""
        return (f"; module {unit}/{module} has no row, so it is held to the row of {unit}: "
                f"remove the include, or give it a row `{unit}/{module}: ...` if it is meant to")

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
            check_sockets(path, lib)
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
