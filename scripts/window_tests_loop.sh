#!/usr/bin/env bash
# Runs the window tests N times in a row (default 50) on a built tree and counts the rounds that
# passed: every widget test and every script that drives the window under a window manager, JOBS
# at once (default 8) under one outer X server for the widget tests (each script starts its own).
# Usage: scripts/window_tests_loop.sh [N] [BUILD] [JOBS]
set -uo pipefail
rounds=${1:-50}
build=$(cd "${2:-build}" && pwd)
jobs=${3:-8}
suites=$(cd "$build/tests" && ./gui_tests --gtest_list_tests | sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' | paste -sd '|')
pattern="^(Files/)?(${suites})\\.|^app\\.test_.*(window|viewer)"
passed=0
log=$(mktemp)
for round in $(seq "$rounds"); do
  if (cd "$build" && xvfb-run -a -s "-screen 0 1024x768x24" ctest -R "$pattern" -j "$jobs" --output-on-failure) > "$log" 2>&1; then
    passed=$((passed + 1))
  else
    echo "round $round failed:"
    grep -E "FAILED|Failed|FAIL" "$log" | head -20
  fi
  echo "round $round of $rounds: $passed passed so far ($(grep -o '[0-9]* tests failed out of [0-9]*' "$log"))"
done
rm -f "$log"
echo "$passed of $rounds rounds passed"
[ "$passed" = "$rounds" ]
