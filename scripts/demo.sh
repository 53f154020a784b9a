#!/usr/bin/env bash
# The first run: installs what fieldmend needs (as root), builds it, makes the demo
# phantom in ./fieldmend-demo (or the folder given), calibrates and corrects it through
# fieldmend-cli, and shows how close each correction comes to the ground truth.
#
#   scripts/demo.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/packages.sh
install_as_root install_packages "${FIELDMEND_PACKAGES[@]}"

cmake -S . -B build $(generator_for build) -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target fieldmend-cli fieldmend

# The demo's folder: the argument, or fieldmend-demo in the project folder (outside build/,
# so that a clean rebuild keeps it). A folder left by an earlier demo is made again; any
# other folder that is not empty is refused, so that nothing of the user's is replaced.
demo=${1:-$root/fieldmend-demo}
if [ -d "$demo" ] && [ -n "$(ls -A "$demo")" ]; then
  if [ -f "$demo/results.tsv" ] && [ -f "$demo/fieldmend.ini" ] && [ -f "$demo/truth.hdr" ]; then
    echo "Making the earlier demo in $demo again."
    rm -rf "$demo"
  else
    echo "FAILED: $demo is not empty and holds no earlier demo; give an empty or new folder." >&2
    exit 1
  fi
fi
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
echo
echo "Demo phantom and results in $demo"
start=$(date +%s.%N)
scripts/run_demo.sh build/app/fieldmend-cli "$demo"
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo
echo "The demo took $seconds s after the build."
echo "To open the window on the same data, its fields filled in from $demo/fieldmend.ini:"
echo "  cd $demo && $root/build/app/fieldmend"
echo "(after 'cmake --install build', as the README says, plain 'fieldmend' does the same)."
echo
echo "The demo's folder, kept across rebuilds: $demo"
