# shellcheck shell=sh
# The build folder and the parallelism of the scripts that build; sourced,
# as the first thing after `set -eu`, by a script in scripts/ whose first
# argument is the build folder:
#     . "$(dirname "$0")/lib/build-dir.sh"
# Sets ROOT, the checkout; BUILD_DIR, the first argument (shifted off the
# script's arguments), build/ in the checkout without one, a relative one
# taken from the directory the command is run in; and JOBS, how many
# compilers and tests run at once: the machine's cores unless JOBS is set.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build}"
if [ $# -gt 0 ]; then shift; fi
case "$BUILD_DIR" in
    /*) ;;
    *) BUILD_DIR="$PWD/$BUILD_DIR" ;;
esac
JOBS="${JOBS:-$(nproc)}"
