#!/usr/bin/env bash
# A session at the real window, through the toolkit's own file choosers and message
# boxes: in a demo phantom's folder, Calibrate the field maps into "calibration.calb"
# (the calibration file that the phantom's settings name) and import the GE P-file as
# "ge.calb", then tick "Use:" on the "Correct" page and Correct the series with the
# table. Each file the window writes must equal what fieldmend-cli writes from the
# same inputs, and the corrected series must be close to the phantom's truth.
set -euo pipefail

source "$(dirname "$0")/window_lib.sh"
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"


# Presses a button, answers the file chooser it opens with `name` in the chooser's own
# folder (the field holds that folder; the name goes after it), and returns once the
# chooser has closed. Prints nothing; fails the test when no chooser comes.
choose() {
  local before=$1 title=$2 name=$3 chooser got
  chooser=$(new_window "$before") || fail "no chooser titled '$title' appeared"
  got=$(xdotool getwindowname "$chooser")
  [ "$got" = "$title" ] || fail "chooser is titled '$got', not '$title'"
  focus "$chooser"
  xdotool key End
  xdotool type --delay 30 "/$name"
  xdotool key Delete  # drops the rest of a file name that the chooser completed
  xdotool key Return
  gone "$chooser" || fail "the chooser '$title' did not close on Return"
}

# Accepts the name a save chooser proposes with Return; fails when no chooser comes.
accept_proposal() {
  local before=$1 title=$2 chooser got
  chooser=$(new_window "$before") || fail "no chooser titled '$title' appeared"
  got=$(xdotool getwindowname "$chooser")
  [ "$got" = "$title" ] || fail "chooser is titled '$got', not '$title'"
  sleep 0.3
  screenshot "$chooser" fieldmend-save-proposal.png
  focus "$chooser"
  xdotool key Return
  gone "$chooser" || fail "the chooser '$title' did not close on Return"
}

# Waits for the message box that follows a command and closes it with Return.
acknowledge() {
  local box
  box=$(new_window "$1") || fail "no message box after $2"
  sleep 0.3
  screenshot "$box" "fieldmend-$2-message.png"
  focus "$box"
  xdotool key Return
  gone "$box" || fail "the message box after $2 did not close on Return"
}

"$cli" phantom --output "$work/demo" --nx 32 --ny 32 --nz 2 > /dev/null
cd "$work/demo"  # its fieldmend.ini names every input
start fieldmend

# 1. Calibrate (no scheme: the table form), saved as "calibration" -> calibration.calb.
before=$(visible_windows)
click 227 532  # "Calibrate"
choose "$before" "Save Calibration File" calibration
acknowledge "$before" calibrate
[ -f calibration.calb ] || fail "Calibrate wrote no calibration.calb"
"$cli" calibrate --fieldmaps fieldmaps.hdr --output "$work/cli-calibration.calb" > /dev/null
cmp calibration.calb "$work/cli-calibration.calb" || fail "the window's table differs from fieldmend-cli's"

# 1b. Calibrate again under the same name: the window asks before replacing the table,
#     and Escape (Cancel) keeps it, with no "Calibration finished!" box.
before=$(visible_windows)
click 227 532
choose "$before" "Save Calibration File" calibration
question=$(new_window "$before") || fail "no question before replacing calibration.calb"
sleep 0.3
screenshot "$question" fieldmend-replace-question.png
focus "$question"
xdotool key Escape
gone "$question" || fail "Escape did not close the question"
sleep 0.5
[ -z "$(comm -13 <(echo "$before") <(visible_windows))" ] || fail "a window is left after refusing the replacement"
cmp calibration.calb "$work/cli-calibration.calb" || fail "the refused replacement changed calibration.calb"

# 2. GE: raw-phase mode, then "GE"; the P-file, then the table "ge" -> ge.calb.
click 42 107   # raw-phase round button
before=$(visible_windows)
click 97 127   # "GE"
choose "$before" "GE P File" calibration.p
choose "$before" "Save Calibration File" ge
# The command runs in the background: its table appears when the run ends.
for _ in $(seq 300); do [ -f ge.calb ] && break; sleep 0.1; done
[ -f ge.calb ] || fail "GE wrote no ge.calb"
acknowledge "$before" ge  # "GE import finished!" and the table's name
"$cli" ge --pfile calibration.p --output "$work/cli-ge.calb" > /dev/null
cmp ge.calb "$work/cli-ge.calb" || fail "the window's GE table differs from fieldmend-cli's"
screenshot "$main" fieldmend-session-calibrate.png

# 3. Correct, on its page, with "Use:" ticked: the DTI, B0 and calibration paths come
#    from the settings, the DTI and B0 headers are chosen again to show their sizes.
#    The save chooser, asked before the work, proposes dti_corrected.hdr: Return takes it.
#    The viewer opens after the message box.
click 35 58    # the "Correct" tab
before=$(visible_windows)
click 372 120  # "Browse" of "DTI Input": the header's type and sizes fill the group
choose "$before" "DTI File" dti.hdr
click 372 245  # "Browse" of "B0 Map"
choose "$before" "B0 Map Real File" b0.hdr
click 62 365   # "Use:"
before=$(visible_windows)
click 232 527  # "Correct"
accept_proposal "$before" "Save Corrected DTI File"
acknowledge "$before" correct
[ -f dti_corrected.hdr ] && [ -f dti_corrected.img ] || fail "Correct wrote no dti_corrected.hdr/.img"
viewer=$(find_window "^fieldmend: input, corrected and difference\$") || fail "no viewer after the correction"
sleep 0.3
screenshot "$viewer" fieldmend-viewer-session.png
press "$viewer" Escape
gone "$viewer" || fail "Escape did not close the viewer"
mv dti_corrected.hdr corrected.hdr
mv dti_corrected.img corrected.img
"$cli" correct --dti dti.hdr --b0 b0.hdr --calibration calibration.calb --output "$work/cli-corrected" > /dev/null
cmp corrected.hdr "$work/cli-corrected.hdr" || fail "the window's corrected header differs from fieldmend-cli's"
cmp corrected.img "$work/cli-corrected.img" || fail "the window's corrected series differs from fieldmend-cli's"
# RMS of the diffusion volumes against the truth, corrected and as acquired.
rms() { "$cli" compare "$1" truth.hdr --interior 4 | awk '$1 == "1-6" { print $2 }'; }
after=$(rms corrected.hdr)
acquired=$(rms dti.hdr)
awk -v a="$after" -v b="$acquired" 'BEGIN { exit !(a < 0.1 * b) }' \
  || fail "corrected RMS $after is not a tenth of the acquired $acquired"
echo "RMS against the truth: acquired $acquired, corrected $after"
screenshot "$main" fieldmend-session-correct.png

# 4. F1 opens help from the "Correct" page too; Escape closes it.
before=$(visible_windows)
press "$main" F1
help=$(new_window "$before") || fail "F1 on the Correct page showed no help window"
press "$help" Escape
gone "$help" || fail "Escape did not close help"

# 5. Escape ends the program with status 0.
press "$main" Escape
wait_exit || fail "Escape did not end the program"
[ "$status" = 0 ] || fail "exit status $status"
echo "session passed; pictures under $out_dir"
