#!/usr/bin/env bash
# Runs every libFuzzer target for N seconds (default 60) under ASan and UBSan.
#   scripts/fuzz.sh 60 [target-name-filter]
# Crashes land in fuzz-artifacts/<target>/; corpora grow in fuzz-corpus/<target>/.
# Each target is built on its own, in build-fuzz/ (BUILD_DIR), with as many jobs as the machine
# has cores and memory for (the rule of scripts/run-installer.sh; VESK_JOBS overrides); a
# target's build output goes to fuzz-artifacts/<target>/build.txt. One that does not build is
# reported and the others still run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-fuzz}
# shellcheck source=build-jobs.sh
source scripts/build-jobs.sh
jobs=$(build_jobs)
targets=()
for src in fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  targets+=("$name")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz target matches '$filter'"
  exit 1
fi

echo "Building ${#targets[@]} fuzz target(s) with clang 14 in $build_dir/ with $jobs jobs (VESK_JOBS overrides), each before its run; each build's output goes to fuzz-artifacts/<target>/build.txt, and the first build takes some minutes."
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DVESK_FUZZ=ON -DVESK_TESTS=OFF \
  -DVESK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The fuzz build lets UBSan carry on after a report, so a report would otherwise only sit in the
# log of a run that counts as clean.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

status=0
for name in "${targets[@]}"; do
  mkdir -p "fuzz-corpus/$name" "fuzz-artifacts/$name"
  echo "-- building $name (output in fuzz-artifacts/$name/build.txt)"
  if ! cmake --build "$build_dir" -j "$jobs" --target "$name" >"fuzz-artifacts/$name/build.txt" 2>&1; then
    echo "!! $name does not build; see fuzz-artifacts/$name/build.txt"
    grep -E 'error|FAILED' "fuzz-artifacts/$name/build.txt" | head -n 20 || true
    status=1
    continue
  fi
  echo "== $name ($seconds s)"
  # A target's own seeds (fuzz/seeds/<target>/), when it has them, are read beside its corpus.
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  # -timeout: an input that hangs is a finding, not a reason to sit out libFuzzer's 20 minutes.
  if ! "$build_dir/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz-artifacts/$name/" "fuzz-corpus/$name" "${seeds[@]}" 2>"fuzz-artifacts/$name/log.txt"; then
    echo "!! $name failed; see fuzz-artifacts/$name/log.txt"
    tail -n 30 "fuzz-artifacts/$name/log.txt"
    status=1
  else
    grep -E '^(#[0-9]+\s+DONE|Done [0-9]+ runs)' "fuzz-artifacts/$name/log.txt" | tail -n 1 || true
  fi
done
exit $status
