#!/usr/bin/env bash
# Installs what fieldmend needs, checks the formatting, builds it, runs every test, then runs them again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then builds and briefly runs the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
[ "$(id -u)" = 0 ] && install_packages

./scripts/check_format.sh

jobs=$(nproc)
lsan_supp="$PWD/scripts/lsan.supp"
# The window tests build and show widgets, so every run gets an X server of its own.
xvfb=(xvfb-run -a -n $((200 + RANDOM % 5000)) -s "-screen 0 1024x768x24")
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DFIELDMEND_WERROR=ON
cmake --build build -j "$jobs"
(cd build && "${xvfb[@]}" ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFIELDMEND_SANITIZE=ON -DFIELDMEND_WERROR=ON -DFIELDMEND_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$lsan_supp" UBSAN_OPTIONS=print_stacktrace=1 "${xvfb[@]}" ctest --output-on-failure -j "$jobs")
# The libFuzzer harnesses: clang, every reader over its seeds and a few seconds of fuzzing each.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELDMEND_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
(cd build-fuzz && ctest --output-on-failure -j "$jobs")
echo "All tests passed, plain, under the sanitizers and fuzzed."
