#!/usr/bin/env bash
# Starts the window in a fresh demo phantom's folder and saves a screenshot of it
# under the build directory, its fields filled in from the phantom's settings.
set -euo pipefail

source "$(dirname "$0")/own_display.sh"

cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"
gui="${FIELDMEND_GUI_BIN:?FIELDMEND_GUI_BIN is not set}"
out_dir="${FIELDMEND_BUILD_DIR:-$PWD}"
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cli" phantom --output "$work/demo" --nx 32 --ny 32 --nz 1 > /dev/null
cd "$work/demo"
"$gui" > "$work/stdout.txt" 2>&1 &
pid=$!
main=""
for _ in $(seq 100); do
  main=$(xdotool search --onlyvisible --name '^fieldmend$' 2>/dev/null | head -n 1 || true)
  [ -n "$main" ] && break
  sleep 0.1
done
[ -n "$main" ] || fail "no window titled fieldmend"
sleep 0.5  # let the first expose be drawn
xwd -silent -id "$main" -out "$work/window.xwd"
convert "$work/window.xwd" "$out_dir/fieldmend-phantom-window.png"
echo "screenshot: $out_dir/fieldmend-phantom-window.png"

# The "Correct" page, by its tab at the window's top left, with the series and maps filled in.
xdotool mousemove --window "$main" 35 61 click 1
sleep 0.5
xwd -silent -id "$main" -out "$work/correct.xwd"
convert "$work/correct.xwd" "$out_dir/fieldmend-phantom-window-correct.png"
echo "screenshot: $out_dir/fieldmend-phantom-window-correct.png"
