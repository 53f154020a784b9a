# Sourced by the window tests: re-runs the sourcing script under an X server of its own,
# so that windows of tests running beside it cannot be mistaken for its own. The display
# number is searched from a random start: two servers started at once from the same
# number can both pick it, and then one test talks to the other's server.
if [ -z "${FIELDMEND_OWN_DISPLAY:-}" ]; then
  FIELDMEND_OWN_DISPLAY=1 exec xvfb-run -a -n $((200 + RANDOM % 5000)) -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
