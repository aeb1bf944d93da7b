#!/usr/bin/env bash
# Builds the benchmarks and runs each one. Every benchmark program measures our code and its
# peer in the same run; pairs are named BM_<case>/ours and BM_<case>/peer, and this script
# prints the ratio of their throughput (ours / peer, above 1 means we are faster).
#   scripts/bench.sh [filter]
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
mkdir -p "$build_dir/results"
for bin in "$build_dir"/bench/*_bench; do
  name=$(basename "$bin")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  echo "== $name"
  out="$build_dir/results/$name.json"
  "$bin" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json \
    --benchmark_min_time=0.2
  python3 scripts/bench_ratio.py "$out"
done
