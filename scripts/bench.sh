#!/usr/bin/env bash
# Builds the benchmarks and runs each one. Every benchmark program measures our code and its
# peer in the same run; pairs are named BM_<case>/ours and BM_<case>/peer, and this script
# prints the ratio of their times (peer / ours, above 1 means we are faster) beside what the
# peer does.
#   scripts/bench.sh [filter]
# A shared, loaded machine makes single runs swing, so each program runs pinned to cores of
# its own (taskset), every case repeated with ours and the peer interleaved in random order,
# and the ratio is the median of the per-repetition ratios.
#   BENCH_CPUS  the cores to use, a taskset list (default: the last four of the machine);
#               programs that run one thread take the first of them, servers and programs
#               with threads of their own take all
#   BENCH_REPS  repetitions per case (default 5; fewer than 5 are raised to 5)
#   VESK_JOBS   build jobs (default: as many as the machine has cores and memory for, the rule
#               of scripts/run-installer.sh)
# It first builds every benchmark in build-bench/ (BUILD_DIR), which on a fresh checkout takes
# some minutes; the build's output goes to the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-bench}
# shellcheck source=build-jobs.sh
source scripts/build-jobs.sh
jobs=$(build_jobs)
echo "Building the benchmarks in $build_dir/ with $jobs jobs (VESK_JOBS overrides); the build's output follows, and the first build takes some minutes."
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs"
mkdir -p "$build_dir/results"

n=$(nproc)
if [ "$n" -gt 4 ]; then default_cpus="$((n - 4))-$((n - 1))"; else default_cpus="0-$((n - 1))"; fi
cpus=${BENCH_CPUS:-$default_cpus}
first_cpu=${cpus%%[-,]*}
reps=${BENCH_REPS:-5}
if [ "$reps" -lt 5 ]; then reps=5; fi

# The cores a program runs on: servers, clients and programs with threads or child processes
# of their own get the whole set, the rest one core.
cores_for() {
  case "$1" in
    util_bench | h1_bench | h1_load_bench | control_bench | qor_daemon_bench | meta_bench | runtime_bench | \
      installer_bench | zip_bench | wuq_tcp_stream_bench | ndn_transfer_bench | wuq_idle_streams_bench) echo "$cpus" ;;
    *) echo "$first_cpu" ;;
  esac
}

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $n cores; using cores $cpus, $reps repetitions"
for bin in "$build_dir"/bench/*_bench; do
  name=$(basename "$bin")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  cores=$(cores_for "$name")
  echo "== $name (cores $cores)"
  out="$build_dir/results/$name.json"
  taskset -c "$cores" "$bin" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json \
    --benchmark_min_time=0.2 --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=false --benchmark_display_aggregates_only=true
  python3 scripts/bench_ratio.py "$out"
done
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
