#!/usr/bin/env bash
# Starts the real window under an X server, checks its size and title, takes a
# screenshot, opens and closes help with F1, and closes the window with Escape.
set -euo pipefail

source "$(dirname "$0")/own_display.sh"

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

# Waits up to 10 s for a visible window whose title matches $1; prints its id.
find_window() {
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort || true; }

# Sends one key to a window after giving it the keyboard focus.
press() {
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
  sleep 0.2
  xdotool key --clearmodifiers "$2"
}

# Waits up to 30 s for the started program to end and sets `status` to its exit
# status. Not run in a subshell: only this shell can collect its child's status.
wait_exit() {
  status=""
  for _ in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      pid=""
      return 0
    fi
    sleep 0.1
  done
  return 1
}

cd "$work"  # no settings file here; help comes from beside the program

# 1. Titled by the program's name, 469 x 599.
"$gui" > "$work/stdout.txt" 2>&1 &
pid=$!
main=$(find_window '^fieldmend$') || fail "no window titled fieldmend"
geometry=$(xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "469x599" ] || fail "window is $geometry, not 469x599"

sleep 0.5  # let the first expose be drawn
xwd -silent -id "$main" -out "$work/window.xwd"
convert "$work/window.xwd" "$out_dir/fieldmend-window.png"
echo "screenshot: $out_dir/fieldmend-window.png"

# 2. F1 shows a second window; Escape closes it and leaves the main window.
before=$(visible_windows)
press "$main" F1
help=""
for _ in $(seq 100); do
  help=$(comm -13 <(echo "$before") <(visible_windows) | head -n 1)
  [ -n "$help" ] && break
  sleep 0.1
done
[ -n "$help" ] || fail "F1 showed no help window"
# The page comes from beside the program (there is none here): its title names it.
help_title=$(xdotool getwindowname "$help")
[ "$help_title" = "fieldmend help" ] || fail "help window is titled '$help_title', not the page's title"
sleep 0.5
xwd -silent -id "$help" -out "$work/help.xwd"
convert "$work/help.xwd" "$out_dir/fieldmend-help.png"
press "$help" Escape
for _ in $(seq 100); do
  visible_windows | grep -qx "$help" || break
  sleep 0.1
done
visible_windows | grep -qx "$help" && fail "Escape did not close help"
kill -0 "$pid" 2>/dev/null || fail "closing help ended the program"

# 3. Escape in the main window ends the program with status 0.
press "$main" Escape
wait_exit || fail "Escape did not end the program"
[ "$status" = 0 ] || fail "exit status $status"

# 4. The toolkit's -title option names the window instead.
"$gui" -title "fieldmend session" > /dev/null 2>&1 &
pid=$!
titled=$(find_window '^fieldmend session$') || fail "-title was not applied"
press "$titled" Escape
wait_exit || fail "Escape did not end the titled program"
[ "$status" = 0 ] || fail "exit status $status with -title"

# 5. F1 twice gives two help windows. Closing the main window leaves the program running
#    until the last help window is closed; then it ends with status 0.
"$gui" > /dev/null 2>&1 &
pid=$!
main=$(find_window '^fieldmend$') || fail "no window titled fieldmend on the second start"
before=$(visible_windows)
press "$main" F1
first=$(find_window '^fieldmend help$') || fail "F1 showed no help window"
press "$main" F1
second=""
for _ in $(seq 100); do
  second=$(comm -13 <(echo "$before") <(visible_windows) | grep -vx "$first" | head -n 1 || true)
  [ -n "$second" ] && break
  sleep 0.1
done
[ -n "$second" ] || fail "a second F1 showed no second help window"
press "$main" Escape
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "the program ended while help was open"
press "$second" Escape
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "the program ended while the first help window was open"
press "$first" Escape
wait_exit || fail "closing the last help window did not end the program"
[ "$status" = 0 ] || fail "exit status $status after help"

echo "window test passed"
