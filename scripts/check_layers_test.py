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
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                errors = self.run_check({path: text})
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(expected, errors[0])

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

    def test_this_tree_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        self.assertEqual(check_layers.check(os.path.abspath(root)), [])


if __name__ == "__main__":
    unittest.main()
