#!/usr/bin/env bash
# Runs the window tests N times in a row (default 50) on a built tree and counts the rounds that
# passed: the widget tests in one program under a server of their own, and the scripts that drive
# the window under a window manager, four at once. Usage: scripts/window_tests_loop.sh [N] [BUILD]
set -uo pipefail
rounds=${1:-50}
build=$(cd "${2:-build}" && pwd)
passed=0
log=$(mktemp)
for round in $(seq "$rounds"); do
  ok=1
  (cd "$build/tests" && xvfb-run -a -s "-screen 0 1024x768x24" ./gui_tests --gtest_brief=1) > "$log" 2>&1 || ok=0
  (cd "$build" && ctest -R 'app\.test_.*(window|viewer)' -j 4 --output-on-failure) >> "$log" 2>&1 || ok=0
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
  else
    echo "round $round failed:"
    grep -E "FAILED|Failed|FAIL" "$log" | head -20
  fi
  echo "round $round of $rounds: $passed passed so far"
done
rm -f "$log"
echo "$passed of $rounds rounds passed"
[ "$passed" = "$rounds" ]
