# Sourced by the window tests (tests/app/test_*window*.sh): an X server of their own,
# a scratch folder, and the few xdotool steps they share.
#
# The sourcing script is re-run under its own server, so that windows of tests running
# beside it cannot be mistaken for its own. The server picks a free display itself and
# says which (-displayfd) once it takes connections, so that two tests starting at once
# never share one and no test talks to a server that is not up yet; its cookie (a
# wildcard entry: the display is not known before) admits this test's clients only.
if [ -z "${FIELDMEND_OWN_DISPLAY:-}" ]; then
  own=$(mktemp -d)
  export XAUTHORITY="$own/auth"
  cookie=$(mcookie)
  touch "$own/entry"
  xauth -q -f "$own/entry" add :0 . "$cookie"
  xauth -q -f "$own/entry" nlist | sed -e 's/^..../ffff/' > "$own/wild"
  touch "$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" nmerge "$own/wild"
  # -noreset: the probe below is the first client to leave, and a reset then would refuse the next.
  # Its standard output is not the test's: a server left behind would hold ctest's pipe open.
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -noreset -screen 0 1024x768x24 3> "$own/display" \
    > /dev/null 2> "$own/xvfb.log" &
  server=$!
  # However this script ends (a failed probe, a signal from ctest's timeout), the server goes with it.
  trap 'kill "$server" 2> /dev/null || true; rm -rf "$own"' EXIT
  for _ in $(seq 300); do [ -s "$own/display" ] && break; sleep 0.1; done
  if ! [ -s "$own/display" ]; then
    echo "FAIL: the X server did not start" >&2
    cat "$own/xvfb.log" >&2
    kill "$server" 2> /dev/null
    rm -rf "$own"
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$own/display")"
  # The server takes the wildcard entry whatever its number, but a client looks up its display's
  # number: without an entry of its own, any display but :0 refuses this test's clients.
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
  for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo > /dev/null 2>&1 || { echo "FAIL: the X server on $DISPLAY does not answer" >&2; exit 1; }
  status=0
  FIELDMEND_OWN_DISPLAY=1 bash "$0" "$@" || status=$?
  kill "$server" 2> /dev/null
  wait "$server" 2> /dev/null
  rm -rf "$own"
  exit "$status"
fi

gui="${FIELDMEND_GUI_BIN:?FIELDMEND_GUI_BIN is not set}"
out_dir="${FIELDMEND_BUILD_DIR:-$PWD}"
work=$(mktemp -d)
pid=""      # the started fieldmend, while it runs
status=""   # its exit status, once wait_exit has seen it end
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/stdout.txt" ] && sed 's/^/  fieldmend: /' "$work/stdout.txt" >&2
  exit 1
}

visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort || true; }

# Waits up to 30 s (a loaded machine starts programs slowly) for a visible window whose
# title matches $1; prints its id.
find_window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Waits up to 30 s for a window that was not among $1 (a visible_windows list); prints its id.
new_window() {
  local id
  for _ in $(seq 300); do
    id=$(comm -13 <(echo "$1") <(visible_windows) | head -n 1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Waits up to 30 s for window $1 to be gone.
gone() {
  for _ in $(seq 300); do
    visible_windows | grep -qx "$1" || return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 30 s for a window not among $1 titled $2 (a manager's own frames have other names).
new_titled() {
  local id
  for _ in $(seq 300); do
    for id in $(comm -13 <(echo "$1") <(visible_windows)); do
      [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$2" ] && { echo "$id"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# A desktop's window manager, where the system has one (openbox): focus, placement and
# resizing as users get them. It ends with the test's server.
start_window_manager() {
  if command -v openbox > /dev/null; then
    openbox > /dev/null 2>&1 &
    sleep 0.5
  fi
}

focus() {
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
  sleep 0.2
}

# Clicks at (x, y) of the main window, in the coordinates of its layout.
click() {
  focus "$main"
  xdotool mousemove --window "$main" "$1" "$2" click 1
  sleep 0.3
}

# Sends one key to a window after giving it the keyboard focus.
press() {
  focus "$1"
  xdotool key --clearmodifiers "$2"
}

# Starts fieldmend with the given arguments in the current folder and waits for its
# window (titled $1); sets `pid` and `main`.
start() {
  local title=$1
  shift
  "$gui" "$@" > "$work/stdout.txt" 2>&1 &
  pid=$!
  main=$(find_window "^$title\$") || fail "no window titled $title"
  sleep 0.5  # let the first expose be drawn
}

# Saves window $1 as the PNG $out_dir/$2.
screenshot() {
  xwd -silent -id "$1" -out "$work/shot.xwd"
  convert "$work/shot.xwd" "$out_dir/$2"
  echo "screenshot: $out_dir/$2"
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
