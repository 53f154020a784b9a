#!/usr/bin/env bash
# The viewer as a user drives it, under a window manager: View -> two series typed into the
# choosers, the viewer resized to fill the screen (the picture follows), the mouse wheel steps
# to another slice and a left drag changes the intensity window (each changes the picture).
# Screenshots: fieldmend-viewer-*.png under the build directory.
set -euo pipefail
source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"

start_window_manager
"$cli" phantom --output "$work/demo" --nx 64 --ny 64 --nz 6 > /dev/null
cd "$work/demo"
start fieldmend

# Types a name into the open chooser titled $2 (not among $1) and takes it with Return.
open_named() {
  local chooser
  chooser=$(new_titled "$1" "$2") || fail "no chooser titled '$2'"
  focus "$chooser"
  xdotool key ctrl+a
  xdotool type --delay 20 "$3"
  xdotool key Return
  gone "$chooser" || fail "the chooser '$2' did not close on Return"
}

before=$(visible_windows)
click 60 12  # the "View" menu
open_named "$before" "Series to View" dti.hdr
open_named "$before" "Series to Compare With" truth.hdr
viewer=$(new_titled "$before" "fieldmend: dti.hdr, truth.hdr and difference") || fail "no viewer of the two series"
sleep 0.5
screenshot "$viewer" fieldmend-viewer-opened.png
size() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: \([0-9]*x[0-9]*\).*/\1/p'; }
opened=$(size "$viewer")
[ "${opened%x*}" -le 1024 ] || fail "the viewer opens $opened, wider than the 1024-pixel screen"

xdotool windowsize "$viewer" 1000 700
sleep 0.8
resized=$(size "$viewer")
[ "$resized" != "$opened" ] || fail "the viewer did not take the size asked ($opened)"
screenshot "$viewer" fieldmend-viewer-resized.png
cp "$out_dir/fieldmend-viewer-resized.png" "$work/resized.png"

# Over the middle panel: the wheel goes a slice on, the drag widens the window.
focus "$viewer"
xdotool mousemove --window "$viewer" 500 400
xdotool click 4
sleep 0.5
screenshot "$viewer" fieldmend-viewer-wheel.png
cmp -s "$work/resized.png" "$out_dir/fieldmend-viewer-wheel.png" && fail "the wheel changed nothing"
cp "$out_dir/fieldmend-viewer-wheel.png" "$work/wheel.png"
xdotool mousedown 1
xdotool mousemove --window "$viewer" 600 350
sleep 0.2
xdotool mouseup 1
sleep 0.5
screenshot "$viewer" fieldmend-viewer-window-level.png
cmp -s "$work/wheel.png" "$out_dir/fieldmend-viewer-window-level.png" && fail "the drag changed nothing"
press "$viewer" Escape
gone "$viewer" || fail "Escape did not close the viewer"
echo "viewer opened $opened, resized to $resized"
