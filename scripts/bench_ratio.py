#!/usr/bin/env python3
"""Prints ours/peer ratios from a Google Benchmark JSON file, each beside what the peer does.

Benchmarks that come in pairs named <case>/ours and <case>/peer (any extra arguments after
them, such as /1472, must match; the suffixes Google Benchmark adds of its own, such as
/iterations:20, /real_time or /threads:4, need not) are compared by real time per iteration: ratio = peer / ours,
so 1.0 is parity and above 1.0 means ours is faster. A repeated benchmark gives one ratio per
repetition (the n-th run of ours against the n-th of the peer, which ran interleaved with it);
the line shows their median and range. A run without repetitions is compared by its one time,
or by the median aggregate when only aggregates were kept. The peer's label ("peer: ...")
says what the peer does.

A benchmark that runs ours and its peer inside one function reports its ratio as a counter
named "ratio" or "ratio_<what>" (peer over ours, as above) and its peer in its label; those
are printed the same way, the median over the repetitions.
"""
import json
import re
import statistics
import sys

_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


# What Google Benchmark appends to a name from a benchmark's settings, not its arguments: one
# side of a pair may set an iteration count or a time unit the other does not.
_SETTING = re.compile(r"^(iterations|repeats|threads|min_time|min_warmup_time):|^(real_time|manual_time|process_time)$")


def split(name):
    """(case key, role) of a benchmark name, or None when it is not one of a pair."""
    parts = name.split("/")
    for role in ("ours", "peer"):
        if role in parts:
            kept = [p for p in parts if p not in ("ours", "peer") and not _SETTING.match(p)]
            return "/".join(kept), role
    return None


def collect(data):
    runs = {}  # key -> role -> {repetition index: ns}
    medians = {}  # key -> role -> ns (median aggregates)
    labels = {}  # key -> the peer's label
    for b in data.get("benchmarks", []):
        aggregate = b.get("run_type") == "aggregate"
        if aggregate and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]) if aggregate else b.get("run_name", b["name"])
        found = split(name)
        if not found:
            continue
        key, role = found
        t = b["real_time"] * _NS.get(b.get("time_unit", "ns"), 1.0)
        if aggregate:
            medians.setdefault(key, {})[role] = t
        else:
            runs.setdefault(key, {}).setdefault(role, {})[b.get("repetition_index", 0)] = t
        if role == "peer" and b.get("label"):
            labels[key] = b["label"]
    return runs, medians, labels


def counter_ratios(data):
    """{(run name, counter): ([per-repetition values], label)} of the "ratio*" counters."""
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or split(b.get("run_name", b["name"])):
            continue
        for k, v in b.items():
            if (k == "ratio" or k.startswith("ratio_")) and isinstance(v, (int, float)):
                values, _ = out.setdefault((b.get("run_name", b["name"]), k), ([], ""))
                values.append(float(v))
                out[(b.get("run_name", b["name"]), k)] = (values, b.get("label", "") or "")
    return out


def number(v):
    # Three decimals, or three figures for a ratio far below 1 (a read that waits a time-out).
    return f"{v:.3f}" if v == 0 or abs(v) >= 0.01 else f"{v:.3g}"


def describe(values):
    text = number(statistics.median(values))
    if len(values) > 1:
        text += f" (median of {len(values)}, {number(min(values))}-{number(max(values))})"
    return text


def main(path):
    with open(path) as f:
        data = json.load(f)
    runs, medians, labels = collect(data)
    for key in sorted(set(runs) | set(medians)):
        label = labels.get(key, "peer: (not described)")
        r = runs.get(key, {})
        ours, peer = r.get("ours", {}), r.get("peer", {})
        both = sorted(set(ours) & set(peer))
        ratios = [peer[i] / ours[i] for i in both if ours[i] > 0]
        if ratios:
            text = describe(ratios)
        else:
            m = medians.get(key, {})
            if not (m.get("ours", 0) > 0 and "peer" in m):
                continue
            text = f"{m['peer'] / m['ours']:.3f} (of the medians)"
        print(f"ratio {key}: {text} peer/ours time, >1 ours faster | {label}")
    for (name, counter), (values, label) in sorted(counter_ratios(data).items()):
        print(f"ratio {name} {counter}: {describe(values)} >1 ours faster | {label or 'peer: (not described)'}")


if __name__ == "__main__":
    main(sys.argv[1])
