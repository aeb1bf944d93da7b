#!/usr/bin/env python3
"""Prints ours/peer ratios from a Google Benchmark JSON file.

Benchmarks that come in pairs named <case>/ours and <case>/peer (any extra arguments after
them, such as /1472, must match) are compared by real time per iteration (the median of a
repeated benchmark): ratio = peer / ours, so 1.0 is parity and above 1.0 means ours is faster.
"""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    medians = {}
    for b in data.get("benchmarks", []):
        # A repeated benchmark is compared by its median.
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
        else:
            name = b["name"]
        parts = name.split("/")
        if "ours" in parts:
            role = "ours"
        elif "peer" in parts:
            role = "peer"
        else:
            continue
        key = "/".join(p for p in parts if p not in ("ours", "peer"))
        target = medians if b.get("run_type") == "aggregate" else runs
        target.setdefault(key, {})[role] = b["real_time"]
    for key, r in medians.items():
        runs[key] = r
    for key in sorted(runs):
        r = runs[key]
        if "ours" in r and "peer" in r and r["ours"] > 0:
            print(f"ratio {key}: {r['peer'] / r['ours']:.3f} (peer/ours time; >1 ours faster)")


if __name__ == "__main__":
    main(sys.argv[1])
