#!/usr/bin/env bash
# Configures and builds one configuration into <build folder>/<kind>.
#   scripts/build.sh [rel|asan|tsan|fuzz] [ninja targets...]
# rel is RelWithDebInfo; asan adds AddressSanitizer and
# UndefinedBehaviorSanitizer; tsan adds ThreadSanitizer; fuzz builds the
# libFuzzer targets with clang 14.
set -euo pipefail
source "$(dirname "$0")/settings.sh"
kind=${1:-rel}
shift || true
case "$kind" in
  rel)  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=address -DQUORVANE_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread -DQUORVANE_BENCH=OFF) ;;
  fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON
               -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
dir="$build_root/$kind"
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" "${werror[@]}" >/dev/null
ninja -C "$dir" -j "$jobs" "$@"
# clangd and clang-tidy find the release build's compile commands at the top;
# a build folder of one's own leaves the shared link alone.
if [ "$kind" = rel ] && [ -z "${QUORVANE_BUILD_DIR:-}" ]; then
  ln -sfn "build/rel/compile_commands.json" "$top/compile_commands.json"
fi
