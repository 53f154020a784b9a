#!/usr/bin/env bash
# "Field from pair" at the real window, under a window manager: one image of one polarity is
# refused in words before any name is asked; the phantom's b0_AP/b0_PA pair gives a field map
# in Hz (with its sidecar and each image corrected beside it), the field then fills the Correct
# page's B0 map, and the viewer shows the two corrected images and their difference.
set -euo pipefail
source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"

start_window_manager

"$cli" phantom --output "$work/demo" --format nifti --nx 48 --ny 48 --nz 6 > /dev/null
cd "$work/demo"
start fieldmend
dialog_title="Field Map from a Reversed Phase-Encode Pair"

# Opens the pair's window from the menu's shortcut; sets `dialog`.
open_dialog() {
  press "$main" ctrl+p
  dialog=$(find_window "^$dialog_title\$") || fail "Ctrl+P showed no '$dialog_title' window"
  sleep 0.3
}

# "Add..." in the pair's window, answered with a name typed in the chooser's folder.
add_image() {
  local before chooser
  before=$(visible_windows)
  focus "$dialog"
  xdotool mousemove --window "$dialog" 60 220 click 1
  chooser=$(new_titled "$before" "Image of One Phase-Encode Polarity") || fail "no chooser for the pair's image"
  focus "$chooser"
  xdotool key ctrl+a
  xdotool type --delay 20 "$1"
  xdotool key Return
  gone "$chooser" || fail "the chooser did not close on Return"
  sleep 0.3
}

# Waits for the message box (titled fieldmend) not among $1, saves it as $2, closes it with Return.
close_box() {
  local box
  box=$(new_titled "$1" fieldmend) || fail "no message box ($2)"
  sleep 0.3
  screenshot "$box" "$2"
  focus "$box"
  xdotool key Return
  gone "$box" || fail "the message box ($2) did not close on Return"
}

ls > "$work/before.txt"
# 1. One polarity: refused in the window's words, before any name is asked, nothing written.
open_dialog
add_image b0_AP.nii.gz
screenshot "$dialog" fieldmend-pepolar-one-image.png
before=$(visible_windows)
focus "$dialog"
xdotool mousemove --window "$dialog" 290 312 click 1  # "Estimate"
box=$(new_titled "$before" "fieldmend: problem") || fail "no refusal for a single polarity"
sleep 0.3
screenshot "$box" fieldmend-pepolar-refusal.png
focus "$box"
xdotool key Return
gone "$box" || fail "the refusal did not close on Return"
for id in $(visible_windows); do
  [ "$(xdotool getwindowname "$id" 2> /dev/null)" != "Field Map in Hz" ] || fail "a single polarity asked for a name"
done
grep -q "Give two or more images of different phase-encode polarity" "$work/stdout.txt" \
  || fail "the refusal does not say what is missing"
grep -q -- "--" <(grep "ERROR" "$work/stdout.txt") && fail "the refusal names a command-line option"
ls | diff "$work/before.txt" - > /dev/null || fail "a refused run wrote files: $(ls)"

# 2. The pair: the list shows both with the sidecars' values; Enter estimates.
open_dialog
add_image b0_PA.nii.gz
screenshot "$dialog" fieldmend-pepolar-pair.png
before=$(visible_windows)
press "$dialog" Return  # Enter runs "Estimate"
chooser=$(new_titled "$before" "Field Map in Hz") || fail "no save chooser titled 'Field Map in Hz'"
focus "$chooser"
xdotool key ctrl+a
xdotool type --delay 20 field_pair.nii.gz
xdotool key Return
gone "$chooser" || fail "the save chooser did not close on Return"
close_box "$before" fieldmend-pepolar-message.png
for f in field_pair.nii.gz field_pair.json b0_AP_corrected.nii.gz b0_PA_corrected.nii.gz; do
  [ -f "$f" ] || fail "the run wrote no $f; written: $(ls)"
done
grep -q '"Units": "Hz"' field_pair.json || fail "the field's sidecar does not say Hz"
grep -q "The Correct page's B0 map is now .*field_pair.nii.gz, in Hz." "$work/stdout.txt" \
  || fail "the field did not become the Correct page's B0 map"
# The window's field is the command line's, value for value.
"$cli" pepolar --input b0_AP.nii.gz b0_PA.nii.gz --output "$work/cli_field.nii.gz" > /dev/null
largest=$("$cli" compare field_pair.nii.gz "$work/cli_field.nii.gz" | awk '$1 == "all" { print $3 }')
awk -v m="$largest" 'BEGIN { exit !(m == 0) }' || fail "the window's field differs from the CLI's by up to $largest Hz"
viewer=$(find_window "^fieldmend: b0_AP_corrected.nii.gz, b0_PA_corrected.nii.gz and difference\$") \
  || fail "no viewer of the corrected pair"
sleep 0.3
screenshot "$viewer" fieldmend-pepolar-viewer.png
press "$viewer" Escape
gone "$viewer" || fail "Escape did not close the viewer"
click 35 61  # the "Correct" tab: the field in the B0 map's group
sleep 0.3
screenshot "$main" fieldmend-pepolar-correct-page.png

press "$main" Escape
wait_exit || fail "Escape did not end the program"
[ "$status" = 0 ] || fail "exit status $status"
echo "pepolar window passed; pictures under $out_dir"
