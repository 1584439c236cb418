#!/usr/bin/env bash
# The system's main job is an installation, run by the installer program.
# That program and the launcher are not there yet, so this builds what exists
# (the core library in the launcher's and the installer's builds, and the
# installer's engine) and says what there is to run.
set -euo pipefail
source "$(dirname "$0")/settings.sh"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" rel Quorvane QuorvaneInstaller InstallerEngine
cat <<TEXT

Built the libraries that exist so far:
  $build_root/rel/Source/libQuorvane.a                the core, as the launcher links it
  $build_root/rel/Source/libQuorvaneInstaller.a       the core, as the installer links it
  $build_root/rel/Installer/libInstallerEngine.a      the installer's engine so far

There is no installation to run yet: the installer program and the launcher
are not there. What runs today is the tests and the benchmarks:
  scripts/test.sh    every test in three builds, the fuzz targets and the checks
  scripts/bench.sh   the benchmarks, each beside a peer program
TEXT
