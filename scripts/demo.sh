#!/usr/bin/env bash
# Runs the system's main job on the bundled example.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" rel
echo "The core library is built (build/rel). The installer is not there yet: there is no installation to run."
