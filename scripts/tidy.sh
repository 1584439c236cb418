#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the C++ sources of the
# library, the installer and the tests, with the compile commands of the
# release build (made when missing). Exits non-zero on any finding.
#   scripts/tidy.sh [files...]   (default: every source)
set -euo pipefail
source "$(dirname "$0")/settings.sh"
cd "$top"
dir="$build_root/rel"
[ -f "$dir/compile_commands.json" ] || "$top/scripts/build.sh" rel >/dev/null
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'Source/*.cpp' 'Installer/*.cpp' 'Tests/*.cpp' | grep -v '^Tests/Fuzz/' ||
    find Source Installer Tests -name '*.cpp' -not -path 'Tests/Fuzz/*')
fi
[ ${#files[@]} -eq 0 ] && exit 0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy prints every command; only the findings are worth showing.
if "$runner" -p "$dir" -j "$jobs" -quiet "${files[@]/#/$top/}" >"$log" 2>&1 && ! grep -q ': error: ' "$log"; then
  echo "clang-tidy: ${#files[@]} sources, no findings"
  exit 0
fi
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E ': (error|warning): ' | sort -u
echo "clang-tidy: findings above"
exit 1
