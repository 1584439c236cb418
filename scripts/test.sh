#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, checks the
# formatting, builds the RelWithDebInfo, the AddressSanitizer +
# UndefinedBehaviorSanitizer and the ThreadSanitizer configurations and runs
# every test in each, then builds the fuzz targets and runs each for a
# bounded time.
#
# Every check is one step and every test one count; the last line is the
# verdict for the whole run, "N passed, N failed" (", N skipped" when some
# did not run), with the failures named just above it. Exits 1 on any
# failure.
set -uo pipefail
source "$(dirname "$0")/settings.sh"
cd "$top"

results=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-test-XXXXXX") || exit 1
trap 'rm -rf "$results"' EXIT
passed=0
failed=0
skipped=0
failures=()

count() { # count pass|fail|skip WHAT
  case $1 in
    pass) passed=$((passed + 1)) ;;
    skip) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)); failures+=("$2") ;;
  esac
}

# step NAME COMMAND...: runs one check. A command may report several results
# itself, one "pass|fail|skip WHAT" line each in the file $QUORVANE_RESULTS;
# otherwise its exit status is the one result (77 meaning skipped). A command
# that fails without reporting a failure counts as one more. Returns 1 when
# the step had a failure.
step() {
  local name=$1
  shift
  local file="$results/step"
  : >"$file"
  echo "== $name"
  QUORVANE_RESULTS="$file" "$@"
  local rc=$? before=$failed verdict what reported=0
  while read -r verdict what; do
    reported=1
    count "$verdict" "$what"
  done <"$file"
  if [ $reported -eq 0 ]; then
    case $rc in
      0) count pass "$name" ;;
      77) count skip "$name" ;;
      *) count fail "$name" ;;
    esac
  elif [ $rc -ne 0 ] && [ $failed -eq "$before" ]; then
    count fail "$name (exit status $rc)"
  fi
  [ $failed -eq "$before" ]
}

# run_tests KIND [ctest arguments...]: every test of the configuration, one
# result each.
run_tests() {
  local kind=$1
  shift
  local junit="$results/$kind.xml"
  rm -f "$junit"
  ctest --test-dir "$build_root/$kind" -j "$jobs" --output-on-failure --output-junit "$junit" "$@"
  local rc=$?
  [ -f "$junit" ] || return $rc
  python3 - "$junit" "$kind" >>"$QUORVANE_RESULTS" <<'PY' || return 1
import sys, xml.etree.ElementTree as ET
verdicts = {"run": "pass", "fail": "fail", "notrun": "skip", "disabled": "skip"}
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    print(verdicts.get(case.get("status"), "fail"), "test", sys.argv[2] + ":", case.get("name"))
PY
  return $rc
}

"$top/scripts/install-deps.sh" || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step "format check" "$top/scripts/check-format.sh"
for kind in rel asan tsan; do
  step "build $kind" "$top/scripts/build.sh" "$kind" && step "test $kind" run_tests "$kind"
done
step "clang-tidy" "$top/scripts/tidy.sh"
step "fuzz" "$top/scripts/fuzz.sh"

echo
for what in "${failures[@]}"; do
  echo "FAILED: $what"
done
verdict="$passed passed, $failed failed"
[ $skipped -gt 0 ] && verdict+=", $skipped skipped"
echo "$verdict"
[ $failed -eq 0 ]
