#!/usr/bin/env bash
# Runs every libFuzzer target for N seconds (default 60) under ASan and UBSan.
#   scripts/fuzz.sh 60 [target-name-filter]
# Crashes land in fuzz-artifacts/<target>/; corpora grow in fuzz-corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DVESK_FUZZ=ON -DVESK_TESTS=OFF \
  -DVESK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
status=0
for bin in "$build_dir"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  mkdir -p "fuzz-corpus/$name" "fuzz-artifacts/$name"
  echo "== $name ($seconds s)"
  if ! ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -artifact_prefix="fuzz-artifacts/$name/" "fuzz-corpus/$name" 2>"fuzz-artifacts/$name/log.txt"; then
    echo "!! $name failed; see fuzz-artifacts/$name/log.txt"
    tail -n 30 "fuzz-artifacts/$name/log.txt"
    status=1
  else
    grep -E '^(#[0-9]+\s+DONE|Done [0-9]+ runs)' "fuzz-artifacts/$name/log.txt" | tail -n 1 || true
  fi
done
exit $status
