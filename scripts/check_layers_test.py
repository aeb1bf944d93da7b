#!/usr/bin/env python3
"""Tests of check_layers.py on small trees made in a temporary folder."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

TABLE = """\
# comment
low: fmt | tomlplusplus
mid: low boost
top: mid
"""


def make_tree(root, table, files):
    os.makedirs(os.path.join(root, "scripts"))
    with open(os.path.join(root, "scripts", "layers.txt"), "w") as f:
        f.write(table)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files, table=TABLE):
        # One header in each library of the table, so that every row has its folder.
        tree = {"src/low/x.h": "", "src/mid/m.h": "", "src/top/t.h": ""}
        tree.update(files)
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, table, tree)
            return check_layers.check(root)

    def assert_one_fault_each(self, run, cases):
        """Each (path, text, expected) file added to the tree gives one fault, with that text."""
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                errors = run({path: text})
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(expected, errors[0])

    def test_includes_that_point_down_pass(self):
        errors = self.run_check({
            "src/low/a/x.h": '#include <fmt/format.h>\n#include <vector>\n',
            "src/low/a/x_test.cc": '#include <gtest/gtest.h>\n#include <toml++/toml.h>\n',
            "src/low/a/internal/i.h": "namespace low::a_internal {\n}  // namespace low::a_internal\n",
            "src/low/a/z.h": "namespace low {\nnamespace internal {\n}\n}\n",
            "src/low/a/x.cc": '#include "low/a/internal/i.h"\n',
            "src/mid/m.cc": '#include "low/a/x.h"\n#include <boost/asio.hpp>\n',
            # Dependencies are transitive: top may include low and what low's row allows.
            "src/top/t.cc": '#include "low/a/x.h"\n#include <fmt/core.h>\n#include <boost/asio.hpp>\n',
            "src/top/testing/double.h": '#include <gmock/gmock.h>\n',
            "bench/b.cc": '#include "local_helper.h"\n#include "top/t.h"\n',
        })
        self.assertEqual(errors, [])

    def test_each_fault_is_reported_at_its_line(self):
        cases = [
            ("src/low/a/y.cc", '\n#include "mid/m.h"\n', "src/low/a/y.cc:2: error: low may not include mid"),
            ("src/top/t.cc", '#include "low/a/internal/i.h"\n', 'src/top/t.cc:1: error: "low/a/internal/i.h" is internal to low'),
            ("bench/b.cc", '#include "low/internal/i.h"\n', 'bench/b.cc:1: error: "low/internal/i.h" is internal to low'),
            ("src/low/a/y.cc", "#include <boost/asio.hpp>\n", "src/low/a/y.cc:1: error: low may not include <boost/asio.hpp> (boost)"),
            # Test-only extras stay out of the library's own files.
            ("src/low/a/y.cc", "#include <toml++/toml.h>\n", "low may not include <toml++/toml.h> (tomlplusplus)"),
            ("src/mid/y.cc", '#include "y.h"\n', 'src/mid/y.cc:1: error: "y.h" is not a path below src/<library>/'),
            ("src/extra/e.cc", "", "src/extra: error: library extra has no row in scripts/layers.txt"),
            ("src/low/a/y.h", "namespace y_internal {\n", "src/low/a/y.h:1: error: internal namespace `y_internal`: name it `a_internal` or `internal`"),
            ("src/low/y.h", "namespace low::a_internal {\n", "src/low/y.h:1: error: internal namespace `a_internal`: name it `internal`"),
        ]
        self.assert_one_fault_each(self.run_check, cases)

    def test_bad_tables_are_refused(self):
        cases = [
            ("low: nothing_known\n", "low names nothing_known"),
            ("low: top\nmid: low\ntop: mid\n", "dependency cycle: low -> top -> mid -> low"),
            ("low\n", "a row reads `library: dep dep ...`"),
            ("low: fmt\nlow: boost\n", "low has a second row (first at line 1)"),
        ]
        for table, expected in cases:
            with self.subTest(table=table):
                errors = self.run_check({}, table)
                self.assertTrue(any(expected in e for e in errors), errors)

    # A library split into floors: a core that sees only `low`, a shell above it that may use
    # `mid`, a module without a row of its own, held to the core's row, and one header of the
    # shell's folder that stands below the core.
    MODULE_TABLE = """\
low: fmt
mid: low boost
net: low net/proto net/shell/api
net/proto: low | net
net/shell: net mid
net/shell/api: low
top: net
"""

    def run_modules(self, files):
        tree = {"src/low/x.h": "", "src/mid/m.h": "", "src/net/proto/p.h": "", "src/net/shell/s.h": "",
                "src/net/tunnel/t.h": "", "src/top/t.h": ""}
        tree.update(files)
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, self.MODULE_TABLE, tree)
            return check_layers.check(root)

    def test_module_rows_hold_each_file_to_its_longest_row(self):
        self.assertEqual(self.run_modules({
            "src/net/shell/s.cc": '#include "mid/m.h"\n#include <boost/asio.hpp>\n#include "net/tunnel/t.h"\n',
            "src/net/tunnel/t.cc": '#include "net/proto/p.h"\n#include "net/tunnel/t.h"\n#include <fmt/core.h>\n'
                                   '#include "net/shell/api.h"\n',
            "src/net/shell/api.h": '#include "low/x.h"\n',
            "src/net/proto/p_test.cc": '#include "net/tunnel/t.h"\n',
            # Naming a library from another one allows all of it, its shell too.
            "src/top/t.cc": '#include "net/shell/s.h"\n#include "net/proto/p.h"\n#include <boost/asio.hpp>\n',
        }), [])
        cases = [
            # A core module that reaches for the runtime: the line to fix, and how.
            ("src/net/tunnel/t.cc", '#include "low/x.h"\n#include "mid/m.h"\n',
             'src/net/tunnel/t.cc:2: error: net may not include mid ("mid/m.h"): it may include only '
             'low, net/proto, net/shell/api; module net/tunnel has no row, so it is held to the row of net'),
            ("src/net/tunnel/t.cc", '#include <boost/asio.hpp>\n',
             "src/net/tunnel/t.cc:1: error: net may not include <boost/asio.hpp> (boost)"),
            ("src/net/tunnel/t.cc", '#include "net/shell/s.h"\n',
             'src/net/tunnel/t.cc:1: error: net may not include net/shell ("net/shell/s.h")'),
            # A module row is a floor of its own: below the library's row, it may not reach up.
            ("src/net/proto/p.cc", '#include "net/tunnel/t.h"\n',
             'src/net/proto/p.cc:1: error: net/proto may not include net ("net/tunnel/t.h")'),
            # The one header's row holds it, not its folder's.
            ("src/net/shell/api.h", '#include "mid/m.h"\n',
             'src/net/shell/api.h:1: error: net/shell/api may not include mid ("mid/m.h")'),
        ]
        self.assert_one_fault_each(self.run_modules, cases)

    def test_bad_module_rows_are_refused(self):
        cases = [
            ("low: fmt\nlow/a: low/b\nlow/b: low/a\n", "dependency cycle: low/a -> low/b -> low/a"),
            ("low: fmt\nlow/a: low/c\n", "low/a names low/c, which is neither"),
            ("low: fmt\nother/a: low\n", "module row other/a needs a row for its library other"),
            ("low: fmt\nlow/a/: low\n", "a row reads `library: dep dep ...`"),
        ]
        for table, expected in cases:
            with self.subTest(table=table):
                errors = self.run_check({}, table + "mid: low boost\ntop: mid\n")
                self.assertTrue(any(expected in e for e in errors), errors)

    def run_real_table(self, files):
        """The real table over empty libraries, with `files` added."""
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "layers.txt"), encoding="utf-8") as f:
            table = f.read()
        libraries = {line.split(":", 1)[0].strip() for line in table.splitlines()
                     if line.strip() and not line.startswith(("#", "shell ", "sockets "))
                     and "/" not in line.split(":", 1)[0]}
        tree = {f"src/{lib}/x.h": "" for lib in libraries}
        tree.update(files)
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, table, tree)
            return check_layers.check(root)

    def test_the_transport_floors_hold_in_the_real_table(self):
        # Down the core's order, and from the shell into the core and the runtime, passes.
        self.assertEqual(self.run_real_table({
            "src/vesk_wuq/stream/s.cc": '#include "vesk_wuq/tunnel/container.h"\n'
                                        '#include "vesk_wuq/cc/cc.h"\n',
            "src/vesk_wuq/ndn/n.cc": '#include "vesk_wuq/datagram/manager.h"\n',
            "src/vesk_wuq/interface/udp.cc": '#include "vesk_runtime/runtime.h"\n'
                                             '#include "vesk_wuq/tunnel/state.h"\n',
        }), [])
        cases = [
            # Up the core's order: the line to fix and what the folder may include.
            ("src/vesk_wuq/cc/x.cc", '#include "vesk_wuq/cc/cc.h"\n#include "vesk_wuq/ndn/stack.h"\n',
             'src/vesk_wuq/cc/x.cc:2: error: vesk_wuq/cc may not include vesk_wuq/ndn '
             '("vesk_wuq/ndn/stack.h"): it may include only vesk_base, vesk_debug, vesk_util_core, '
             'vesk_wuq/config, vesk_wuq/history, vesk_wuq/types'),
            ("src/vesk_wuq/tunnel/t.cc", '#include "vesk_wuq/stream/container.h"\n',
             'src/vesk_wuq/tunnel/t.cc:1: error: vesk_wuq/tunnel may not include vesk_wuq/stream'),
            # The core into the shell, the runtime or Boost.
            ("src/vesk_wuq/tunnel/t.cc", '#include "vesk_wuq/stack/stack.h"\n',
             'src/vesk_wuq/tunnel/t.cc:1: error: vesk_wuq/tunnel may not include vesk_wuq/stack'),
            ("src/vesk_wuq/tunnel/t.cc", '#include "vesk_runtime/runtime.h"\n',
             'src/vesk_wuq/tunnel/t.cc:1: error: vesk_wuq/tunnel may not include vesk_runtime'),
            ("src/vesk_wuq/stream/s.cc", "#include <boost/asio/steady_timer.hpp>\n",
             "src/vesk_wuq/stream/s.cc:1: error: vesk_wuq/stream may not include "
             "<boost/asio/steady_timer.hpp> (boost)"),
            # Sockets belong to the shell: the core's TCP stream is driven by events instead.
            ("src/vesk_wuq/stream/tcp/stream.cc", "#include <sys/socket.h>\n",
             "src/vesk_wuq/stream/tcp/stream.cc:1: error: the core of vesk_wuq may not include "
             "<sys/socket.h> (sockets)"),
            # A new folder without a row stands on the floor, which sees none of the transport.
            ("src/vesk_wuq/relay/r.cc", '#include "vesk_wuq/tunnel/tunnel.h"\n',
             "module vesk_wuq/relay has no row, so it is held to the row of vesk_wuq"),
        ]
        self.assert_one_fault_each(self.run_real_table, cases)

    def test_the_transport_makes_its_sockets_in_one_place(self):
        # The one place, tests and test doubles make sockets as they like.
        self.assertEqual(self.run_real_table({
            "src/vesk_wuq/interface/socket_namespace.cc": "int fd = ::socket(family, type, 0);\n",
            "src/vesk_wuq/stack/x_test.cc": "int fd = ::socket(AF_INET, SOCK_DGRAM, 0);\n",
            "src/vesk_wuq/testing/double.cc": "co_await s.async_connect(to, use);\n",
            # Made elsewhere and handed over, or named in a comment: not made here.
            "src/vesk_wuq/stack/y.cc": "auto s = std::make_shared<tcp::socket>(ex);\n"
                                       "// ::socket(AF_INET, ...) is the namespace's\n",
        }), [])
        cases = [
            (path, text, f"{path}:1: error: vesk_wuq makes its sockets only in ")
            for path, text in [
                ("src/vesk_wuq/stack/x.cc", "int fd = ::socket(AF_INET, SOCK_STREAM, 0);\n"),
                ("src/vesk_wuq/interface/x.cc", "int fd = socket(AF_INET6, SOCK_DGRAM, 0);\n"),
                ("src/vesk_wuq/stack/x.cc", "auto [ec] = co_await s->async_connect(to, kUse);\n"),
                ("src/vesk_wuq/debug/x.cc", "acceptor.open(ep.protocol(), ec);\n"),
                ("src/vesk_wuq/stack/x.cc", "udp::socket s(ex, udp::v4());\n"),
            ]
        ]
        self.assert_one_fault_each(self.run_real_table, cases)

    def test_the_core_stays_off_sockets_polling_and_threads(self):
        table = TABLE + "shell mid: io\n"
        self.assertEqual(self.run_check({
            "src/mid/io/conn.cc": "#include <sys/socket.h>\n#include <thread>\n#include <poll.h>\n",
            "src/mid/state_test.cc": "#include <thread>\n#include <netinet/in.h>\n",
            "src/mid/testing/pair.cc": "#include <sys/socket.h>\n",
            "src/mid/state.cc": "#include <mutex>\n#include <sys/mman.h>\n#include <threads.h>\n",
            # Only a library with a shell line is held to it.
            "src/low/io.cc": "#include <sys/epoll.h>\n",
        }, table), [])
        cases = [
            ("src/mid/state.cc", "#include <mutex>\n#include <thread>\n",
             "src/mid/state.cc:2: error: the core of mid may not include <thread> (threads): "
             "move that work to its shell (io)"),
            ("src/mid/m.h", "#include <arpa/inet.h>\n", "<arpa/inet.h> (sockets)"),
            ("src/mid/a/b.cc", "#include <sys/epoll.h>\n", "<sys/epoll.h> (polling)"),
        ]
        self.assert_one_fault_each(lambda files: self.run_check(files, table), cases)
        errors = self.run_check({}, TABLE + "shell nothing: io\n")
        self.assertTrue(any("shell line for nothing, which has no row" in e for e in errors), errors)

    def test_this_tree_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        self.assertEqual(check_layers.check(os.path.abspath(root)), [])


if __name__ == "__main__":
    unittest.main()
