#!/usr/bin/env bash
# A long correction at the real window: the save chooser comes first with the proposed
# name, then the run goes on in the background with a progress bar, and the window
# answers meanwhile: a click on the "Calibrate" tab during the run switches the page.
# Then the message names the output and the viewer shows the three panels.
# Screenshots under the build folder: fieldmend-progress.png (mid-run),
# fieldmend-progress-tab.png (the other page, mid-run), fieldmend-progress-message.png,
# fieldmend-progress-viewer.png.
set -euo pipefail

source "$(dirname "$0")/window_lib.sh"

# A click without waiting: the clicks here land while a run goes on.
click() {
  xdotool mousemove --window "$main" "$1" "$2" click 1
}

mkdir "$work/long"
cd "$work/long"
# 128 x 128 x 32 voxels, 60 volumes: long enough to click during the run.
/usr/bin/python3 "$(dirname "$0")/window_long_series.py" . 128 128 32 60
printf 'T=44\nDir=.#\nDTI =dti.hdr#\nB0 =b0.hdr#\nCal =#\nMaps =#\n' > fieldmend.ini
start fieldmend
focus "$main"
xwd -silent -id "$main" -out "$work/calibrate.xwd"  # the "Calibrate" page, idle

click 35 61     # the "Correct" tab
sleep 0.3
before=$(visible_windows)
click 232 527   # "Correct": the save chooser comes first
chooser=$(new_window "$before") || fail "Correct asked for no output name"
focus "$chooser"
xdotool key Return
gone "$chooser" || fail "the save chooser did not close on Return"
click 95 61     # the "Calibrate" tab, at once: the run is reading its input
# The page below the tabs (whose focus box may move) and above the Calibrate button (off
# during a run) must become the idle page's while the run goes on (no message box yet).
convert "$work/calibrate.xwd" -crop 450x425+10+75 +repage "$work/idle-page.png"
differing=unknown
for _ in $(seq 30); do
  sleep 0.1
  xwd -silent -id "$main" -out "$work/during.xwd"
  [ -z "$(comm -13 <(echo "$before") <(visible_windows))" ] || break
  convert "$work/during.xwd" -crop 450x425+10+75 +repage "$work/during-page.png"
  differing=$(compare -metric AE "$work/idle-page.png" "$work/during-page.png" null: 2>&1 || true)
  [ "$differing" = 0 ] && break
done
convert "$work/during.xwd" "$out_dir/fieldmend-progress-tab.png"
if [ "$differing" != 0 ] && [ -f "$work/during-page.png" ]; then
  compare "$work/idle-page.png" "$work/during-page.png" "$out_dir/fieldmend-progress-tab-difference.png" || true
fi
[ "$differing" = 0 ] || fail "the click on the Calibrate tab during the run did not switch the page ($differing pixels differ, or the run ended first)"
# Back on "Correct": the progress bar, caught every 0.1 s until the run ends; the
# picture a third of the way is kept.
click 35 61
shots=0
while [ "$shots" -lt 100 ] && [ -z "$(comm -13 <(echo "$before") <(visible_windows))" ]; do
  shots=$((shots + 1))
  xwd -silent -id "$main" -out "$work/run-$shots.xwd"
  sleep 0.1
done
[ "$shots" -gt 0 ] && convert "$work/run-$(((shots + 2) / 3)).xwd" "$out_dir/fieldmend-progress.png"

box=$(new_window "$before") || fail "no message after the run"
sleep 0.3
screenshot "$box" fieldmend-progress-message.png
[ -f dti_corrected.hdr ] && [ -f dti_corrected.img ] || fail "no dti_corrected.hdr/.img"
[ "$(stat -c %s dti_corrected.img)" = $((128 * 128 * 32 * 60 * 8)) ] || fail "dti_corrected.img is not 60 volumes of doubles"
focus "$box"
xdotool key Return
gone "$box" || fail "the message did not close on Return"
viewer=$(find_window "^fieldmend: input, corrected and difference\$") || fail "no viewer after the correction"
sleep 0.3
screenshot "$viewer" fieldmend-progress-viewer.png
width=$(xdotool getwindowgeometry "$viewer" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
[ "$width" -ge $((3 * 128)) ] || fail "the viewer is $width pixels wide, too narrow for three 128-voxel panels"
press "$viewer" Escape
gone "$viewer" || fail "Escape did not close the viewer"
press "$main" Escape
wait_exit || fail "Escape did not end the program"
echo "progress test passed"
