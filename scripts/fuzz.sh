#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for a bounded time
# (QUORVANE_FUZZ_SECONDS, default 60), all at once, on a copy of its seed corpus.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${QUORVANE_FUZZ_SECONDS:-60}
dir="$top/build/fuzz"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null || exit 1
ninja -C "$dir" -j "$(nproc)" || exit 1

shopt -s nullglob
pids=()
names=()
for f in "$dir"/Tests/Fuzz/*Fuzz; do
  name=$(basename "$f" Fuzz)
  work=$(mktemp -d)
  seeds="$top/Tests/Fuzz/Corpus/$name"
  [ -d "$seeds" ] || seeds=""
  ( cd "$work" && "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$work" $seeds >"$work/log" 2>&1; rc=$?
    if [ $rc -ne 0 ]; then tail -n 60 "$work/log"; fi
    exit $rc ) &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok (${secs}s)"
  else
    echo "fuzz ${names[$i]}: FAILED"
    status=1
  fi
done
exit $status
