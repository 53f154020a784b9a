#!/bin/bash
# Peak memory and run time of `fieldmend-cli ge` on the synthetic calibration P-file.
#
# Usage: bench/ge_memory.sh [build-dir]   (default: build)
# The arrays the pipeline holds at its peak are the frames (10 MB), the phase and magnitude
# arrays (14.7 MB each) and one echo image set (4.2 MB): about 45 MB. The program's own
# footprint is measured on `fieldmend-cli --help` and printed beside it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)
cli=$build/app/fieldmend-cli
bench=$build/bench/ge_bench
for program in "$cli" "$bench" /usr/bin/time; do
  [[ -x $program ]] || { echo "ge_memory.sh: $program is missing (build it, or install time)" >&2; exit 1; }
done

folder=$(mktemp -d "${TMPDIR:-/tmp}/fieldmend-ge-memory-XXXXXX")
trap 'rm -rf "$folder"' EXIT
cd "$folder"
"$bench" --write-phantom scan.p

# Field $1 of /usr/bin/time -v's report in file $2.
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

/usr/bin/time -v "$cli" --help >/dev/null 2>idle.txt
/usr/bin/time -v "$cli" ge --pfile scan.p --output table >run.txt 2>time.txt || {
  echo "ge_memory.sh: fieldmend-cli ge failed" >&2
  cat run.txt time.txt >&2
  exit 1
}
[[ -s table.calb ]] || { echo "ge_memory.sh: no table was written" >&2; exit 1; }

idle=$(field "Maximum resident set size (kbytes)" idle.txt)
peak=$(field "Maximum resident set size (kbytes)" time.txt)
elapsed=$(field "Elapsed (wall clock) time (h:mm:ss or m:ss)" time.txt)
user=$(field "User time (seconds)" time.txt)
system=$(field "System time (seconds)" time.txt)
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf 'P-file:                          %d bytes\n' "$(stat -c %s scan.p)"
printf 'peak RSS, fieldmend-cli ge:      %s MB\n' "$(mb "$peak")"
printf 'peak RSS, fieldmend-cli --help:  %s MB\n' "$(mb "$idle")"
printf 'difference (the pipeline):       %s MB  (arrays: about 45 MB)\n' "$(mb $((peak - idle)))"
printf 'run time:                        %s wall, %s s user, %s s system\n' "$elapsed" "$user" "$system"
