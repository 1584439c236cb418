#!/usr/bin/env bash
# Builds the benchmarks and runs each one; every program prints its own
# throughput beside the peer it is measured against, as a ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" rel
for b in "$top"/build/rel/Bench/*Bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
