#!/usr/bin/env bash
# A save name typed into the real file chooser, under a window manager, key by key at 0, 100
# and 300 ms a key: the file written has the name typed (FLTK 1.3.8's chooser alone turns
# "typed_0.hdr" into "<folder>/t" with the caret at 0 after the first key, and worse after).
set -euo pipefail
source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"

start_window_manager

"$cli" phantom --output "$work/demo" --nx 32 --ny 32 --nz 1 > /dev/null
cd "$work/demo"
start fieldmend
click 35 61  # the "Correct" tab

for delay in 0 100 300; do
  name="typed_$delay.hdr"
  before=$(visible_windows)
  if [ "$delay" = 300 ]; then
    press "$main" Return  # Enter runs the page's command
  else
    click 232 527  # "Correct": the save chooser, asked once the inputs are checked
  fi
  chooser=$(new_titled "$before" "Save Corrected DTI File") || fail "no chooser titled 'Save Corrected DTI File'"
  focus "$chooser"
  xdotool key ctrl+a
  xdotool type --delay "$delay" "$name"
  sleep 0.3
  [ "$delay" = 100 ] && screenshot "$chooser" fieldmend-typed-name.png
  xdotool key Return
  gone "$chooser" || fail "the chooser did not close on Return ($delay ms a key)"
  box=$(new_titled "$before" fieldmend) || fail "no message box titled fieldmend ($delay ms a key)"
  sleep 0.3
  focus "$box"
  xdotool key Return
  gone "$box" || fail "the message box did not close"
  [ -f "$name" ] && [ -f "typed_$delay.img" ] || fail "typed '$name' at $delay ms a key; written: $(ls)"
  viewer=$(find_window "^fieldmend: input, corrected and difference\$") || fail "no viewer"
  press "$viewer" Escape
  gone "$viewer" || fail "Escape did not close the viewer"
done
ls typed_* | sort | tr '\n' ' '
echo
