#!/usr/bin/env bash
# Builds the benchmarks (and only them) and runs each one; every program
# prints its own throughput beside the peer it is measured against and the
# limit it runs against, as a ratio taken from the best of several
# interleaved rounds. At the end the ratio lines of all programs are printed
# together, with the machine's core count and its load before and after.
# Arguments go to every benchmark program.
set -euo pipefail
source "$(dirname "$0")/settings.sh"
"$top/scripts/install-deps.sh"
targets=()
for src in "$top"/Bench/*Bench.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
"$top/scripts/build.sh" rel "${targets[@]}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for name in "${targets[@]}"; do
  echo "== $name"
  "$build_root/rel/Bench/$name" "$@" 2>&1 | tee "$out/$name.log"
done
echo
echo "== every ratio, beside its peer or limit"
for log in "$out"/*.log; do
  name=$(basename "$log" .log)
  grep -iE '\bratio' "$log" | grep -v '^Ratio of' | sed "s/^/$name: /" || true
done
echo "machine: $(nproc) hardware threads; load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
