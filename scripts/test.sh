#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh                 release build with debug info in build/
#   VESK_SANITIZE=1 scripts/test.sh AddressSanitizer + UBSan build in build-asan/
#   VESK_SANITIZE=thread scripts/test.sh
#                                   ThreadSanitizer build in build-tsan/ of the runtime's and the
#                                   transport's tests (the network namespace ones among them), and
#                                   those tests alone
# BUILD_DIR overrides the folder; CTEST_ARGS are passed on to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Every include points down the layers of scripts/layers.txt; a fault stops here, before building.
python3 scripts/check_layers.py

# Line tables only (-g1): stack traces, sanitizer reports and backtraces keep file and line, and
# a build is a fifth of its size with full debug info (17 GB), which filled a CI machine's disk.
# The sanitizer build is optimised a little (-O1, as the sanitizers advise): unoptimised, their
# checks' data made each test program over a gigabyte.
sanitize=${VESK_SANITIZE:-0}
targets=()
labels=()
if [ "$sanitize" = "1" ]; then
  build_dir=${BUILD_DIR:-build-asan}
  extra=(-DVESK_SANITIZE=ON -DVESK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
         "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
elif [ "$sanitize" = "thread" ]; then
  # Threads are what it checks: the runtime and the transport, whose workers, receive threads
  # and tasks share state. scripts/tsan.supp holds the reports known to be false, each with why.
  build_dir=${BUILD_DIR:-build-tsan}
  extra=(-DVESK_TSAN=ON -DVESK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
         "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
  targets=(--target vesk_runtime_tests vesk_wuq_tests vesk_wuq_netns_tests)
  labels=(-L '^(vesk_runtime|vesk_wuq|netns)$')
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
else
  build_dir=${BUILD_DIR:-build}
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi

# A compiler cache, where the machine has one, turns a rebuild of unchanged sources into a copy.
# Its paths are taken relative to the checkout and the build folder's own path is left out of
# the hash, so another clone of the same sources hits too; the prefix maps are left out because
# every one maps the checkout to the same repository-relative paths.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_IGNOREOPTIONS=${CCACHE_IGNOREOPTIONS:--ffile-prefix-map=*}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DVESK_WERROR=ON "${extra[@]}" "${launcher[@]}"
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${labels[@]}" ${CTEST_ARGS:-}
