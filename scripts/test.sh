#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks formatting, builds
# the RelWithDebInfo, the AddressSanitizer + UndefinedBehaviorSanitizer and
# the ThreadSanitizer configurations, runs the fuzz targets for a bounded
# time, then the unit tests (the threaded ones only under ThreadSanitizer). Exits non-zero on any failure; CTest's summary ends
# the output.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh" || exit 1

status=0
echo "== format check"
"$top/scripts/check-format.sh" || status=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
built=()
for kind in rel asan tsan; do
  echo "== build $kind"
  if "$top/scripts/build.sh" "$kind"; then built+=("$kind"); else status=1; fi
done

echo "== fuzz (bounded)"
"$top/scripts/fuzz.sh" || status=1

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for kind in "${built[@]}"; do
  echo "== test $kind"
  labels=()
  # The ThreadSanitizer build runs the threaded suites only.
  [ "$kind" = tsan ] && labels=(-L threaded)
  ctest --test-dir "$top/build/$kind" -j "$(nproc)" --output-on-failure "${labels[@]}" || status=1
done
exit $status
