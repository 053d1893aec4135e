#!/usr/bin/env python3
"""Time per doubling of the page readers: runs bench_readers with its repetitions
interleaved at random (so load from other processes falls on every size alike) and
prints, for each reader and page shape, median time at 1.5 MB / median time at 750 KB.
The target is at most 2.0."""

import argparse
import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict

TARGET = 2.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bench", default="build/bench/readers/bench_readers")
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--filter", default="BM_", help="benchmark name filter")
    parser.add_argument("--min-time", default="0.2", help="seconds per repetition")
    args = parser.parse_args()

    out = subprocess.run(
        [
            args.bench,
            f"--benchmark_filter={args.filter}",
            f"--benchmark_repetitions={args.repetitions}",
            "--benchmark_enable_random_interleaving=true",
            f"--benchmark_min_time={args.min_time}",
            "--benchmark_format=json",
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    times = defaultdict(list)  # (reader, shape, size) -> real times
    labels = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        reader, shape, size = run["run_name"].split("/")[:3]
        times[(reader, shape, int(size))].append(run["real_time"])
        labels[(reader, shape)] = run.get("label") or shape

    print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    worst = 0.0
    for (reader, shape), label in labels.items():
        small = times.get((reader, shape, 750000))
        large = times.get((reader, shape, 1500000))
        if not small or not large:
            continue
        ratio = statistics.median(large) / statistics.median(small)
        best = min(large) / min(small)
        worst = max(worst, ratio)
        verdict = "ok" if ratio <= TARGET else "OVER"
        print(f"{reader:22} {label:18} {ratio:5.2f}x  {verdict}  (fastest runs {best:.2f}x)")
    print(f"worst {worst:.2f}x (target <= {TARGET:.1f}x)")
    return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
