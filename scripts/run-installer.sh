#!/usr/bin/env bash
# Builds the installer and runs it. Without arguments it runs bind mode on a root folder inside
# the checkout (.qor-root: no chain, no packages and no root rights needed) and waits until the
# device is bound; Ctrl-C ends it. Arguments replace "--bind" and go to the installer as given,
# so the same command runs every other mode (the root stays inside the checkout unless --root
# is among them):
#
#   scripts/run-installer.sh                        # bind mode
#   scripts/run-installer.sh --bind --port 1400
#   scripts/run-installer.sh --target solo --no-start
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VESK_BUILD_DIR:-$here/build}"

"$here/scripts/install-deps.sh" >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=OFF >&2
fi
# As many jobs as the machine has cores for, and memory: a compiler of this tree takes up to
# about 2 GiB. VESK_JOBS overrides.
jobs="${VESK_JOBS:-}"
if [ -z "$jobs" ]; then
  cores="$(nproc 2>/dev/null || echo 2)"
  avail_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
  jobs="$cores"
  if [ -n "$avail_kib" ]; then
    by_memory=$(( avail_kib / (2048 * 1024) ))
    if [ "$by_memory" -lt "$jobs" ]; then jobs="$by_memory"; fi
  fi
  if [ "$jobs" -lt 1 ]; then jobs=1; fi
fi
if [ ! -x "$build/src/qor_installer/qor-installer" ]; then
  echo "Building the installer with $jobs jobs; the first build takes some minutes." >&2
fi
cmake --build "$build" -j "$jobs" --target qor-installer >&2

args=("$@")
if [ "${#args[@]}" -eq 0 ]; then args=(--bind); fi
has_root=0
for a in "${args[@]}"; do
  case "$a" in --root|--root=*) has_root=1 ;; esac
done
if [ "$has_root" -eq 0 ]; then args+=(--root "$here/.qor-root"); fi
exec "$build/src/qor_installer/qor-installer" "${args[@]}"
