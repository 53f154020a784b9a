#!/usr/bin/env bash
# `cmake --install` puts the programs, the help page and the Nipype package under a prefix; the
# installed fieldmend-cli runs from there, the installed fieldmend-bids finds its package and
# fieldmend-cli by itself, and the README's Nipype workflow runs as written against the install.
set -euo pipefail
build="${FIELDMEND_BUILD_DIR:?FIELDMEND_BUILD_DIR is not set}"
source_dir="${FIELDMEND_SOURCE_DIR:?FIELDMEND_SOURCE_DIR is not set}"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log" || { cat "$prefix/install.log"; fail "install"; }
wanted=(bin/fieldmend-cli bin/fieldmend-bids bin/fieldmend-report)
[ -n "${FIELDMEND_GUI_BIN:-}" ] && wanted+=(bin/fieldmend share/fieldmend/help.html)
for file in "${wanted[@]}"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ ! -e "$prefix/bin/help.html" ] || fail "help.html is installed into bin/"
[ -x "$prefix/bin/fieldmend-cli" ] || fail "fieldmend-cli is not executable"
"$prefix/bin/fieldmend-cli" phantom --output "$prefix/run" --nx 32 --ny 32 --nz 1 > /dev/null \
  || fail "the installed fieldmend-cli does not run"
[ -f "$prefix/run/dti.hdr" ] || fail "the installed fieldmend-cli wrote no phantom"
if [ -n "${FIELDMEND_GUI_BIN:-}" ]; then
  grep -qi "<html" "$prefix/share/fieldmend/help.html" || fail "help.html is not the help page"
fi

# Started from elsewhere with neither the package nor the programs on the paths: the App finds both.
plain_path=/usr/bin:/bin
version=$(cd / && env -u PYTHONPATH PATH="$plain_path" "$prefix/bin/fieldmend-bids" --version 2>&1) \
  || fail "the installed fieldmend-bids does not run: $version"
case "$version" in "fieldmend-bids "[0-9]*) ;; *) fail "fieldmend-bids --version says: $version" ;; esac
(cd / && env -u PYTHONPATH PATH="$plain_path" "$prefix/bin/fieldmend-report" --help > /dev/null 2>&1) \
  || fail "the installed fieldmend-report does not run"

# The README's workflow, copied out of the README, in a folder holding sub-01 (a phasediff map),
# with the README's one line for another prefix.
packages=$(ls -d "$prefix"/lib/python3*/dist-packages)
mkdir "$prefix/study"
/usr/bin/python3 - "$source_dir/tests/app" "$prefix/bin/fieldmend-cli" "$prefix/study" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from bids_dataset import make_dataset
make_dataset(sys.argv[2], sys.argv[3] + "/bids", subjects=1, layouts=(1,))
PY
mv "$prefix/study/bids/sub-01" "$prefix/study/sub-01"
/usr/bin/python3 - "$source_dir/README.md" > "$prefix/study/workflow.py" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
start = next(i for i, l in enumerate(lines) if l.startswith("    from nipype import Node, Workflow")) - 1
block = []
for line in lines[start:]:
    if line and not line.startswith("    "):
        break
    block.append(line[4:])
print("\n".join(block).strip())
PY
grep -q "fieldmap" "$prefix/study/workflow.py" || fail "no workflow found in the README"
(cd "$prefix/study" && env PYTHONPATH="$packages" PATH="$prefix/bin:$plain_path" /usr/bin/python3 workflow.py \
  > workflow.log 2>&1) || { tail -30 "$prefix/study/workflow.log"; fail "the README's workflow does not run"; }
for file in sub-01_dwi_corrected.nii.gz sub-01_dwi_corrected.json sub-01_dwi_corrected.bvec sub-01_dwi_corrected.bval; do
  [ -f "$prefix/study/work/dwi/correct/$file" ] || fail "the README's workflow wrote no $file"
done
echo "installed: ${wanted[*]}; fieldmend-bids says $version; the README's workflow ran"
