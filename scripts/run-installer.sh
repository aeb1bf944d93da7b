#!/usr/bin/env bash
# Builds the installer and runs it. Without arguments it runs bind mode on a root folder inside
# the checkout (.qor-root: no chain, no packages and no root rights needed) and waits until the
# device is bound; Ctrl-C ends it. Arguments go to the installer as given, so the same command
# runs every other mode; arguments that hold only bind options (--port, --host, --strict-host,
# --ipv4-only, --ipv6-only, --root) and no mode run bind mode with them. The root stays inside
# the checkout unless --root is among them:
#
#   scripts/run-installer.sh                        # bind mode
#   scripts/run-installer.sh --port 1400            # bind mode on port 1400
#   scripts/run-installer.sh --target solo --no-start
#
# It builds with as many jobs as the machine has cores and memory for (scripts/build-jobs.sh;
# VESK_JOBS overrides).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VESK_BUILD_DIR:-$here/build}"

"$here/scripts/install-deps.sh" >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=OFF >&2
fi
# shellcheck source=build-jobs.sh
source "$here/scripts/build-jobs.sh"
jobs="$(build_jobs)"
if [ ! -x "$build/src/qor_installer/qor-installer" ]; then
  echo "Building the installer with $jobs jobs; the first build takes some minutes." >&2
fi
cmake --build "$build" -j "$jobs" --target qor-installer >&2

args=("$@")
# Bind mode unless an argument says otherwise: one that is not a bind option (or its value)
# names another mode or install step.
only_bind=1
has_root=0
expect_value=0
for a in "${args[@]}"; do
  if [ "$expect_value" -eq 1 ]; then expect_value=0; continue; fi
  case "$a" in
    --root) has_root=1; expect_value=1 ;;
    --root=*) has_root=1 ;;
    --port|--host|--strict-host) expect_value=1 ;;
    --port=*|--host=*|--strict-host=*|--ipv4-only|--ipv6-only|--bind) ;;
    *) only_bind=0 ;;
  esac
done
if [ "$only_bind" -eq 1 ]; then
  bind_given=0
  for a in "${args[@]}"; do [ "$a" = "--bind" ] && bind_given=1; done
  if [ "$bind_given" -eq 0 ]; then
    if [ "${#args[@]}" -gt 0 ]; then echo "Only bind options given: running bind mode with them." >&2; fi
    args=(--bind "${args[@]}")
  fi
fi
if [ "$has_root" -eq 0 ]; then args+=(--root "$here/.qor-root"); fi
exec "$build/src/qor_installer/qor-installer" "${args[@]}"
