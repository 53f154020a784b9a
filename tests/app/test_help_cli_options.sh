#!/usr/bin/env bash
# The window's help lists what only fieldmend-cli offers as the CLI declares it today: an option
# added to (or dropped from) a command the window runs, or a new command, fails here until
# scripts/help_cli_options.py --write has put it into the page.
set -euo pipefail
cli="${FIELDMEND_CLI:?FIELDMEND_CLI is not set}"
source_dir="${FIELDMEND_SOURCE_DIR:?FIELDMEND_SOURCE_DIR is not set}"
/usr/bin/python3 "$source_dir/scripts/help_cli_options.py" "$cli" "$source_dir/app/gui/help.html" --check

# The check fails on a page whose list lags behind: one option taken out of it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's|<tt>--mask</tt>, ||' "$source_dir/app/gui/help.html" > "$work/help.html"
if /usr/bin/python3 "$source_dir/scripts/help_cli_options.py" "$cli" "$work/help.html" --check 2> "$work/err"; then
  echo "FAIL: a list without calibrate --mask passed the check" >&2
  exit 1
fi
grep -q -- "--mask" "$work/err" || { echo "FAIL: the check does not show the missing option" >&2; exit 1; }
echo "help lists the CLI's options"
