#!/usr/bin/env bash
# Starts the real window under an X server, checks its size and title, takes a
# screenshot, opens and closes help with F1, and closes the window with Escape.
set -euo pipefail
source "$(dirname "$0")/window_lib.sh"

cd "$work"  # no settings file here; help comes from beside the program

# 1. Titled by the program's name, 469 x 652 (the original 599 and the status and progress rows).
start fieldmend
geometry=$(xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "469x652" ] || fail "window is $geometry, not 469x652"
screenshot "$main" fieldmend-window.png

# 2. F1 shows a second window; Escape closes it and leaves the main window.
before=$(visible_windows)
press "$main" F1
help=$(new_window "$before") || fail "F1 showed no help window"
# The page comes from beside the program (there is none here): its title names it.
help_title=$(xdotool getwindowname "$help")
[ "$help_title" = "fieldmend help" ] || fail "help window is titled '$help_title', not the page's title"
sleep 0.5
screenshot "$help" fieldmend-help.png
press "$help" Escape
gone "$help" || fail "Escape did not close help"
kill -0 "$pid" 2>/dev/null || fail "closing help ended the program"

# 3. Escape in the main window ends the program with status 0.
press "$main" Escape
wait_exit || fail "Escape did not end the program"
[ "$status" = 0 ] || fail "exit status $status"

# 4. The toolkit's -title option names the window instead.
start "fieldmend session" -title "fieldmend session"
press "$main" Escape
wait_exit || fail "Escape did not end the titled program"
[ "$status" = 0 ] || fail "exit status $status with -title"

# 5. A "help.html" in the working directory is the page shown. F1 twice gives two help
#    windows. Closing the main window leaves the program running until the last help
#    window is closed; then it ends with status 0.
echo '<html><head><title>Local help</title></head><body>Site notes</body></html>' > help.html
start fieldmend
before=$(visible_windows)
press "$main" F1
first=$(new_window "$before") || fail "F1 showed no help window"
help_title=$(xdotool getwindowname "$first")
[ "$help_title" = "Local help" ] || fail "help shows '$help_title', not the working directory's page"
press "$main" F1
second=$(new_window "$before"$'\n'"$first") || fail "a second F1 showed no second help window"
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
