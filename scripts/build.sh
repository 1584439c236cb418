#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh [rel|asan|tsan] [ninja targets...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-rel}
shift || true
case "$kind" in
  rel)  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=address -DQUORVANE_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread -DQUORVANE_BENCH=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# QUORVANE_BUILD_DIR and QUORVANE_JOBS let several people build one tree side by side.
dir="${QUORVANE_BUILD_DIR:-$top/build/$kind}"
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" -j "${QUORVANE_JOBS:-$(nproc)}" "$@"
if [ "$kind" = rel ] && [ -z "${QUORVANE_BUILD_DIR:-}" ]; then ln -sfn "build/rel/compile_commands.json" "$top/compile_commands.json"; fi
