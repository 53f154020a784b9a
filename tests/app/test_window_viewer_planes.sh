#!/usr/bin/env bash
# The viewer's three planes at the real window, under a window manager: a 128x128x60 series
# (values that name their voxels, an oblique affine) viewed through View, the viewer resized to
# the screen; a click on the sagittal row moves the cursor there (read back from the viewer's
# FIELDMEND_CURSOR property) with the value and the world position nibabel gives that voxel;
# closing gives the memory back; then the viewer again at 200% (the Scale menu).
# Screenshots: fieldmend-viewer-planes-full.png, fieldmend-viewer-planes-clicked.png,
# fieldmend-viewer-planes-200.png under the build directory.
set -euo pipefail
source "$(dirname "$0")/window_lib.sh"

start_window_manager
mkdir "$work/coded"
cd "$work/coded"
# 24 volumes: each series 189 MB as doubles, so that one held whole would show in the memory.
/usr/bin/python3 "$(dirname "$0")/window_coded_series.py" . 128 128 60 24
start fieldmend

open_named() {
  local chooser
  chooser=$(new_titled "$1" "$2") || fail "no chooser titled '$2'"
  focus "$chooser"
  xdotool key ctrl+a
  xdotool type --delay 20 "$3"
  xdotool key Return
  gone "$chooser" || fail "the chooser '$2' did not close on Return"
}
rss() { ps -o rss= -p "$pid" | tr -d ' '; }
cursor() { xprop -id "$1" FIELDMEND_CURSOR | sed -n 's/^FIELDMEND_CURSOR([A-Z0-9_]*) = "\(.*\)"$/\1/p'; }
# The voxel "i j k" of a cursor line.
voxel() { sed -n 's/^cursor: voxel (\([0-9]*\), \([0-9]*\), \([0-9]*\)).*/\1 \2 \3/p' <<< "$1"; }

# $1, $2: the View menu's place in the main window.
open_viewer() {
  local before
  before=$(visible_windows)
  click "$1" "$2"
  open_named "$before" "Series to View" coded.nii
  open_named "$before" "Series to Compare With" doubled.nii
  viewer=$(new_titled "$before" "fieldmend: coded.nii, doubled.nii and difference") || fail "no viewer of the two series"
  sleep 0.5
}

before_kb=$(rss)
open_viewer 60 12
opened=$(cursor "$viewer")
[ "$(voxel "$opened")" = "65 65 31" ] || fail "the cursor opens at '$opened', not at the centre voxel"
xdotool windowmove "$viewer" 0 0
xdotool windowsize "$viewer" 100% 100%
sleep 1
screenshot "$viewer" fieldmend-viewer-planes-full.png
geometry=$(xdotool getwindowgeometry "$viewer" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
read -r width height <<< "$geometry"
[ "$width" -ge 900 ] && [ "$height" -ge 650 ] || fail "the viewer did not fill the screen ($width x $height)"

# Up from the bottom of the first column: the first point whose click keeps x is on the
# sagittal row (its y and z change, x stays).
focus "$viewer"
clicked=""
for y in $(seq $((height - 30)) -4 $((height / 2))); do
  xdotool mousemove --window "$viewer" $((width / 4)) "$y" click 1
  sleep 0.05
  now=$(cursor "$viewer")
  read -r i j k <<< "$(voxel "$now")"
  if [ "$now" != "$opened" ] && [ "$i" = 65 ] && [ "$j" != 65 ] && [ "$k" != 31 ]; then clicked=$now; break; fi
done
[ -n "$clicked" ] || fail "no click on the sagittal row moved the cursor (last: $now)"
sleep 0.3
screenshot "$viewer" fieldmend-viewer-planes-clicked.png
echo "clicked: $clicked"
/usr/bin/python3 - "$clicked" << 'PY' || fail "the cursor's readout disagrees with nibabel"
import re, sys
import nibabel as nib
import numpy as np
line = sys.argv[1]
m = re.match(r"cursor: voxel \((\d+), (\d+), (\d+)\) of volume (\d+), at \(([-\d.]+), ([-\d.]+), ([-\d.]+)\) mm: "
             r"coded.nii ([-\de.+]+), doubled.nii ([-\de.+]+)", line)
assert m, line
i, j, k, v = (int(m.group(n)) - 1 for n in range(1, 5))
world = np.array([float(m.group(n)) for n in range(5, 8)])
image = nib.load("coded.nii")
want = image.affine @ np.array([i, j, k, 1.0])
assert np.allclose(world, want[:3], atol=0.051), (world, want)
data = np.asarray(image.dataobj)
# The readout's values are printed to 5 significant digits.
assert m.group(8) == f"{data[i, j, k, v]:.5g}", (m.group(8), data[i, j, k, v])
assert m.group(9) == f"{2 * data[i, j, k, v]:.5g}", (m.group(9), data[i, j, k, v])
print(f"voxel ({i}, {j}, {k}) at {want[:3]} mm, value {data[i, j, k, v]}: as nibabel gives them")
PY

press "$viewer" Escape
gone "$viewer" || fail "Escape did not close the viewer"
sleep 1
after_kb=$(rss)
echo "resident before the viewer ${before_kb} kB, after closing it ${after_kb} kB"
# AddressSanitizer keeps freed memory in quarantine, so the figure means nothing there.
if [ "${FIELDMEND_SANITIZE:-}" != ON ]; then
  [ $((after_kb - before_kb)) -lt $((100 * 1024)) ] || fail "the closed viewer keeps $(((after_kb - before_kb) / 1024)) MB"
fi

# The Scale menu's 200%, then the viewer again.
click 110 12
xdotool key Down Down Down Return
sleep 0.5
main_width=$(xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
[ "$main_width" -ge 900 ] || fail "the Scale menu's 200% did not enlarge the window ($main_width wide)"
open_viewer 120 24
screenshot "$viewer" fieldmend-viewer-planes-200.png
press "$viewer" Escape
gone "$viewer" || fail "Escape did not close the viewer at 200%"
