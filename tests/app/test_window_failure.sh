#!/usr/bin/env bash
# A correction that cannot run is never silent at the real window: with an ECIF map as the
# calibration and no gradient scheme, pressing Correct shows an alert naming what is
# missing before any output name is asked (kept as a screenshot under the build folder),
# writes nothing, and the window stays usable.
set -euo pipefail

source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"


"$cli" phantom --output "$work/demo" --nx 32 --ny 32 --nz 2 > /dev/null
cd "$work/demo"
"$cli" calibrate --fieldmaps fieldmaps.hdr --scheme scheme.txt --output ecif > /dev/null
# The phantom's settings, with the ECIF map as the calibration file.
sed 's/^Calibration file=.*#/Calibration file=ecif.hdr#/' fieldmend.ini > settings && mv settings fieldmend.ini
start fieldmend
ls > "$work/before.txt"

click 35 58    # the "Correct" tab
before=$(visible_windows)
click 62 365   # "Use:"
click 232 527  # "Correct": the inputs are checked before any output name is asked
alert=$(new_window "$before") || fail "Correct without a scheme showed no message"
[ "$(xdotool getwindowname "$alert")" = "fieldmend: problem" ] || fail "a window other than the alert came first"
sleep 0.3
screenshot "$alert" fieldmend-failure-alert.png
grep -q "The ECIF map ecif.hdr needs the gradient scheme of its directions, and none was given" "$work/stdout.txt" ||
  fail "the console does not name the missing scheme"
focus "$alert"
xdotool key Return
gone "$alert" || fail "the alert did not close on Return"
sleep 0.3
screenshot "$main" fieldmend-failure-window.png  # the status line names the error too
kill -0 "$pid" 2>/dev/null || fail "the window ended after the failed run"
ls > "$work/after.txt"
diff "$work/before.txt" "$work/after.txt" > /dev/null || fail "the failed run wrote files: $(comm -13 "$work/before.txt" "$work/after.txt")"

press "$main" Escape
wait_exit || fail "Escape did not end the program"
echo "window failure test passed"
