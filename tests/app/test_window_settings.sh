#!/usr/bin/env bash
# The window keeps the Scale menu's choice and "Write diagnostic files" in the working
# folder's fieldmend.ini: after 150% and an unticked box, the window started again in the
# same folder opens at 150% with the box unticked, the six values' text as it was. In a
# folder without fieldmend.ini the same choices write nothing. Saves a screenshot of the
# restarted window, fieldmend-settings-150.png, under the build directory.
set -euo pipefail

source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"

width() { xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }

quit() {
  press "$main" Escape
  wait_exit || fail "Escape did not end the window"
  [ "$status" -eq 0 ] || fail "the window ended with status $status"
}

# Unticks (or ticks) "Write diagnostic files" on the Options page, at the layout's size.
toggle_diagnostics() {
  click 190 61   # the "Options" tab
  click 40 347   # the check box
}

# The Scale menu's 150%.
scale_150() {
  click 110 12
  xdotool key Down Down Return
  sleep 0.5
}

"$cli" phantom --output "$work/demo" --nx 32 --ny 32 --nz 2 > /dev/null
cd "$work/demo"
cp fieldmend.ini "$work/six.ini"

start fieldmend
[ "$(width)" -eq 469 ] || fail "the window opened $(width) wide, not at the layout's 469"
toggle_diagnostics
scale_150
[ "$(width)" -eq 704 ] || fail "150% gave a window $(width) wide, not 704"
quit

# The six values stay byte for byte; the two entries follow them.
head -c "$(stat -c %s "$work/six.ini")" fieldmend.ini | cmp -s - "$work/six.ini" ||
  fail "the six values' text changed: $(cat fieldmend.ini)"
tail -c +"$(($(stat -c %s "$work/six.ini") + 1))" fieldmend.ini > "$work/entries.txt"
printf 'Write diagnostic files = no #\nScale = 150 #\n' | cmp -s - "$work/entries.txt" ||
  fail "the entries after the six values are: $(cat "$work/entries.txt")"

start fieldmend
[ "$(width)" -eq 704 ] || fail "restarted, the window is $(width) wide, not 150% (704)"
screenshot "$main" fieldmend-settings-150.png
# The box was unticked at start: one click ticks it, and the file says so.
click 285 91    # "Options", at 150%
click 60 520    # the check box, at 150%
grep -q '^Write diagnostic files = yes #$' fieldmend.ini ||
  fail "the box was not unticked when the window started again: $(cat fieldmend.ini)"
grep -q '^Scale = 150 #$' fieldmend.ini || fail "the scale entry went: $(cat fieldmend.ini)"
quit

# No settings file: the choices last for the session, and nothing is written.
mkdir "$work/empty"
cd "$work/empty"
start fieldmend
toggle_diagnostics
scale_150
[ "$(width)" -eq 704 ] || fail "150% gave a window $(width) wide, not 704, without a settings file"
quit
[ -z "$(ls -A)" ] || fail "the window wrote into a folder that had no settings file: $(ls -A)"
echo "the scale and the check box kept in fieldmend.ini, and nothing written without one"
