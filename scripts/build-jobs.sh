# The number of build jobs the scripts that build use (sourced, not run): VESK_JOBS when it is
# set, else as many as the machine has cores for and memory (a compiler of this tree takes up to
# about 2 GiB), at least one.
#   source scripts/build-jobs.sh; jobs=$(build_jobs)
build_jobs() {
  if [ -n "${VESK_JOBS:-}" ]; then
    echo "$VESK_JOBS"
    return
  fi
  local cores avail_kib jobs by_memory
  cores="$(nproc 2>/dev/null || echo 2)"
  avail_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
  jobs="$cores"
  if [ -n "$avail_kib" ]; then
    by_memory=$((avail_kib / (2048 * 1024)))
    if [ "$by_memory" -lt "$jobs" ]; then jobs="$by_memory"; fi
  fi
  if [ "$jobs" -lt 1 ]; then jobs=1; fi
  echo "$jobs"
}
