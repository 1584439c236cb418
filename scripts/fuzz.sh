#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for a bounded time
# (QUORVANE_FUZZ_SECONDS, default 60) on a copy of its seed corpus, up to
# QUORVANE_JOBS of them at once. Each run has a private folder, also its
# TMPDIR, removed afterwards; the inputs of a failed run are kept in
# <build folder>/fuzz/findings/. With QUORVANE_RESULTS set, one line per
# target ("pass NAME" or "fail NAME") is appended to that file.
set -uo pipefail
source "$(dirname "$0")/settings.sh"
secs=${QUORVANE_FUZZ_SECONDS:-60}
dir="$build_root/fuzz"
"$top/scripts/install-deps.sh" || exit 1
"$top/scripts/build.sh" fuzz || exit 1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-fuzz-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# Runs one target in its own folder; prints the end of its log on failure.
run_one() {
  local program=$1 name=$2
  local work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/tmp"
  local seeds=("$top/Tests/Fuzz/Corpus/$name")
  [ -d "${seeds[0]}" ] || seeds=()
  local rc=0
  (cd "$work" && TMPDIR="$work/tmp" "$program" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1) || rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 60 "$work/log"
    mkdir -p "$dir/findings/$name"
    find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' -o -name 'slow-unit-*' \) -exec cp {} "$dir/findings/$name/" \;
    echo "fuzz $name: FAILED (inputs kept in $dir/findings/$name)"
  else
    echo "fuzz $name: ok (${secs}s)"
  fi
  return $rc
}

shopt -s nullglob
programs=("$dir"/Tests/Fuzz/*Fuzz)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
status=0
pids=()
for program in "${programs[@]}"; do
  # At most $jobs runs at once: wait for the oldest before starting another.
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
  name=$(basename "$program" Fuzz)
  ( if run_one "$program" "$name"; then verdict=pass; else verdict=fail; fi
    if [ -n "${QUORVANE_RESULTS:-}" ]; then echo "$verdict fuzz $name" >>"$QUORVANE_RESULTS"; fi
    [ $verdict = pass ] ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status
