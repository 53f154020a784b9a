#!/usr/bin/env bash
# The study-scale benchmark: installs what it needs (as root: the build's packages and the
# peers it times, MRtrix3), builds, and prints bench/study_scale.py's table. Arguments go to
# the script (--quick, --repeat N, --workdir DIR, --json FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
install_as_root install_bench_packages "${FIELDMEND_PACKAGES[@]}" "${FIELDMEND_BENCH_PACKAGES[@]}"
cmake -S . -B build $(generator_for build) -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target fieldmend-cli correct_bench calib_bench
exec /usr/bin/python3 bench/study_scale.py build/app/fieldmend-cli "$@"
