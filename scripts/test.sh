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
# Each build after the first is made at a lower priority while the tests before it run, so that
# the cores the tests leave idle (their long tail of single scripts) go to the compiler.
build_behind() {  # build_behind DIR LOG: builds DIR in the background, its output in LOG
  # A group of its own, so that a failing test stops the compilers with it.
  setsid -w nice -n 10 cmake --build "$1" -j "$jobs" > "$2" 2>&1 &
  behind=$!
}
wait_behind() {  # wait_behind LOG: waits for the build; its output is shown if it failed
  if ! wait "$behind"; then
    cat "$1"
    echo "FAIL: the build logged above did not finish" >&2
    exit 1
  fi
  tail -n 1 "$1"
}
behind=""
log_dir=$(mktemp -d)
trap 'if [ -n "$behind" ]; then kill -- "-$behind" 2> /dev/null || true; fi; rm -rf "$log_dir"' EXIT

cmake -S . -B build $(generator_for build) -DCMAKE_BUILD_TYPE=Release -DFIELDMEND_WERROR=ON
cmake --build build -j "$jobs"
cmake -S . -B build-asan $(generator_for build-asan) -DCMAKE_BUILD_TYPE=Debug -DFIELDMEND_SANITIZE=ON -DFIELDMEND_WERROR=ON -DFIELDMEND_BENCH=OFF
build_behind build-asan "$log_dir/asan.log"
(cd build && "${xvfb[@]}" ctest --output-on-failure -j "$jobs")
wait_behind "$log_dir/asan.log"

# The libFuzzer harnesses: clang, every reader over its seeds and a few seconds of fuzzing each.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(generator_for build-fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELDMEND_FUZZ=ON
build_behind build-fuzz "$log_dir/fuzz.log"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$lsan_supp" UBSAN_OPTIONS=print_stacktrace=1 "${xvfb[@]}" ctest --output-on-failure -j "$jobs")
wait_behind "$log_dir/fuzz.log"
(cd build-fuzz && ctest --output-on-failure -j "$jobs")
echo "All tests passed, plain, under the sanitizers and fuzzed."
