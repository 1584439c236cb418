#!/usr/bin/env bash
# The system's main job is an installation, run by the installer. The
# installer and the launcher are not there yet, so this builds what exists
# (the core library, in the launcher's and the installer's builds) and says
# what there is to run.
set -euo pipefail
source "$(dirname "$0")/settings.sh"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" rel Quorvane QuorvaneInstaller
cat <<TEXT

Built the core library, as the launcher links it and as the installer links it:
  $build_root/rel/Source/libQuorvane.a
  $build_root/rel/Source/libQuorvaneInstaller.a

There is no installation to run yet: the installer and the launcher are not
there. What runs today is the library's own tests and benchmarks:
  scripts/test.sh    every test in three builds, the fuzz targets and the checks
  scripts/bench.sh   the benchmarks, each beside a peer program
TEXT
