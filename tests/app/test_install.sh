#!/usr/bin/env bash
# `cmake --install` puts the programs and the help page under a prefix, and the
# installed fieldmend-cli runs from there.
set -euo pipefail
build="${FIELDMEND_BUILD_DIR:?FIELDMEND_BUILD_DIR is not set}"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log" || { cat "$prefix/install.log"; fail "install"; }
wanted=(bin/fieldmend-cli)
[ -n "${FIELDMEND_GUI_BIN:-}" ] && wanted+=(bin/fieldmend bin/help.html)
for file in "${wanted[@]}"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/fieldmend-cli" ] || fail "fieldmend-cli is not executable"
"$prefix/bin/fieldmend-cli" phantom --output "$prefix/run" --nx 32 --ny 32 --nz 1 > /dev/null \
  || fail "the installed fieldmend-cli does not run"
[ -f "$prefix/run/dti.hdr" ] || fail "the installed fieldmend-cli wrote no phantom"
if [ -n "${FIELDMEND_GUI_BIN:-}" ]; then
  grep -qi "<html" "$prefix/bin/help.html" || fail "help.html is not the help page"
fi
echo "installed: ${wanted[*]}"
