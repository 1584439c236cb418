# Settings that every script shares; sourced, not run.
#   QUORVANE_BUILD_DIR  the folder that holds one build folder per
#                       configuration (default: build/ at the top of the tree)
#   QUORVANE_JOBS       how many jobs the build, the tests and the fuzz runs
#                       use at once (default: every processor)
#   QUORVANE_WERROR     ON (the default) makes every warning an error in
#                       the builds of build.sh; OFF only reports them
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${QUORVANE_BUILD_DIR:-$top/build}
jobs=${QUORVANE_JOBS:-$(nproc)}
werror=(-DQUORVANE_WERROR="${QUORVANE_WERROR:-ON}")
