#!/usr/bin/env bash
# Installs what fieldmend needs, builds it and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
[ "$(id -u)" = 0 ] && install_packages

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

demo=$(mktemp -d "${TMPDIR:-/tmp}/fieldmend-demo-XXXXXX")
/usr/bin/python3 - "$demo/small" <<'PY'
import sys, numpy as np, nibabel as nib
data = np.arange(8 * 6 * 4 * 3, dtype=np.float32).reshape((8, 6, 4, 3), order="F")
img = nib.AnalyzeImage(data, np.diag([2.0, 2.0, 3.0, 1.0]))
img.header.set_zooms((2.0, 2.0, 3.0, 1.0))
nib.save(img, sys.argv[1] + ".hdr")
PY
./build/app/fieldmend-cli info "$demo/small.hdr"
