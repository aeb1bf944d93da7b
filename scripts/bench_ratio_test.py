#!/usr/bin/env python3
"""Tests of bench_ratio.py: which names pair up, and the lines it prints for a results file."""

import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_ratio  # noqa: E402


class Pairing(unittest.TestCase):
    def test_case_and_side_whatever_the_settings_suffix(self):
        cases = [
            ("BM_build/ours/iterations:20/real_time", ("BM_build", "ours")),
            ("BM_build/peer/real_time", ("BM_build", "peer")),
            ("BM_x/ours/16/iterations:3/manual_time", ("BM_x/16", "ours")),
            ("BM_x/peer/16/manual_time", ("BM_x/16", "peer")),
            ("BM_y/ours/threads:4/process_time", ("BM_y", "ours")),
            ("BM_y/peer/repeats:5/min_time:0.200", ("BM_y", "peer")),
            ("BM_z/ours/1472", ("BM_z/1472", "ours")),
            ("BM_z/peer/1500", ("BM_z/1500", "peer")),
            ("BM_alone/16/real_time", None),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(bench_ratio.split(name), want)

    def test_a_pair_with_other_suffixes_prints_its_ratio(self):
        data = {"benchmarks": [
            {"name": "BM_build/ours/iterations:20/real_time", "run_name": "BM_build/ours/iterations:20/real_time",
             "run_type": "iteration", "repetition_index": 0, "real_time": 2.0, "time_unit": "ms"},
            {"name": "BM_build/peer/real_time", "run_name": "BM_build/peer/real_time", "run_type": "iteration",
             "repetition_index": 0, "real_time": 3.0, "time_unit": "ms", "label": "peer: the other builder"},
            {"name": "BM_other/ours/1472", "run_name": "BM_other/ours/1472", "run_type": "iteration",
             "repetition_index": 0, "real_time": 1.0, "time_unit": "ms"},
            {"name": "BM_other/peer/1500", "run_name": "BM_other/peer/1500", "run_type": "iteration",
             "repetition_index": 0, "real_time": 1.0, "time_unit": "ms"},
        ]}
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "r.json")
            with open(path, "w") as f:
                json.dump(data, f)
            out = io.StringIO()
            with redirect_stdout(out):
                bench_ratio.main(path)
        self.assertEqual(out.getvalue().splitlines(),
                         ["ratio BM_build: 1.500 peer/ours time, >1 ours faster | peer: the other builder"])


if __name__ == "__main__":
    unittest.main()
