#!/usr/bin/env bash
# The first run: installs what fieldmend needs (as root), builds it, makes the demo
# phantom in a new folder, calibrates and corrects it through fieldmend-cli, and
# shows how close each correction comes to the ground truth.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/packages.sh
if [ "$(id -u)" = 0 ]; then
  install_packages
else
  echo "Not root: the packages are not installed; the build needs: ${FIELDMEND_PACKAGES[*]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target fieldmend-cli fieldmend

demo=$(mktemp -d "$root/build/demo-XXXXXX")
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
