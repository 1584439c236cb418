#!/usr/bin/env bash
# Fails when a C++ source of the project does not follow .clang-format, and
# names the files that do not. In a git checkout it checks the files git
# knows of (tracked or not ignored); elsewhere every source outside build/.
set -euo pipefail
source "$(dirname "$0")/settings.sh"
cd "$top"
fmt=$(command -v clang-format-14 || command -v clang-format)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
    while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find . \( -path ./build -o -path "./.*" \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
fi
[ ${#files[@]} -eq 0 ] && exit 0
"$fmt" --dry-run -Werror "${files[@]}"
