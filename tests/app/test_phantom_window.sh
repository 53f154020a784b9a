#!/usr/bin/env bash
# Starts the window in a fresh demo phantom's folder and saves screenshots of it
# under the build directory, its fields filled in from the phantom's settings.
set -euo pipefail
source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"

"$cli" phantom --output "$work/demo" --nx 32 --ny 32 --nz 1 > /dev/null
cd "$work/demo"
start fieldmend
screenshot "$main" fieldmend-phantom-window.png

# The "Correct" page, by its tab at the window's top left, with the series and maps filled in.
xdotool mousemove --window "$main" 35 61 click 1
sleep 0.5
screenshot "$main" fieldmend-phantom-window-correct.png
