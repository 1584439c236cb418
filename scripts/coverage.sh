#!/usr/bin/env bash
# Builds the tests with line coverage, runs them, and writes an HTML report
# (<build>/coverage/index.html) and a line-coverage summary per source folder.
# It reports and gates nothing: a failing test still yields a report, and the
# script's status is that of the report, not of the tests.
#   scripts/coverage.sh [ctest arguments...]
set -euo pipefail
source "$(dirname "$0")/settings.sh"
"$top/scripts/install-deps.sh"
dir="$build_root/coverage"

# Optimisation off so that every line maps to code the counters can see.
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_BENCH=OFF \
  -DCMAKE_C_FLAGS="--coverage" -DCMAKE_CXX_FLAGS="--coverage" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage" >/dev/null
ninja -C "$dir" -j "$jobs"
find "$dir" -name '*.gcda' -delete
ctest --test-dir "$dir" -j "$jobs" "$@" >"$dir/coverage-tests.log" 2>&1 ||
  echo "coverage: some tests failed (see $dir/coverage-tests.log); the report covers what ran"

out="$dir/coverage"
rm -rf "$out"
mkdir -p "$out"
filters=(--filter "$top/Source/" --filter "$top/Installer/" --filter "$top/Include/")
gcovr -r "$top" --object-directory "$dir" "${filters[@]}" -j "$jobs" \
  --gcov-ignore-parse-errors --html-details "$out/index.html" --json-summary "$out/summary.json" \
  --print-summary >/dev/null

# One line per folder: covered lines / lines, sorted from the least covered.
python3 - "$out/summary.json" <<'EOF'
import json, os, sys
with open(sys.argv[1]) as f:
    files = json.load(f)["files"]
folders = {}
for entry in files:
    folder = os.path.dirname(entry["filename"])
    total, covered = folders.get(folder, (0, 0))
    folders[folder] = (total + entry["line_total"], covered + entry["line_covered"])
rows = sorted(folders.items(), key=lambda kv: (kv[1][1] / kv[1][0]) if kv[1][0] else 1.0)
all_total = sum(t for t, _ in folders.values())
all_covered = sum(c for _, c in folders.values())
print(f"{'folder':<48} {'lines':>7} {'covered':>8} {'%':>6}")
for folder, (total, covered) in rows:
    pct = 100.0 * covered / total if total else 100.0
    print(f"{folder:<48} {total:>7} {covered:>8} {pct:>6.1f}")
if all_total:
    print(f"{'all':<48} {all_total:>7} {all_covered:>8} {100.0 * all_covered / all_total:>6.1f}")
EOF
echo "coverage: HTML report in $out/index.html"
